// Executable path canonicalisation: own_resolved_path, own_plain_path and the steps that make
// two forms of one executable's path compare equal.
#include "paths/executable_path.h"

#include <windows.h>
#include <stdlib.h>
#include <wchar.h>

#include "support/bounded_string.h"
#include "support/code_units.h"
#include "support/fatal.h"

namespace {

wchar_t own_resolved_path[OWN_PATH_CHARS];
wchar_t own_plain_path[OWN_PATH_CHARS];
bool own_plain_path_shortened = false;  // else it holds no more than the module file name, if that

constexpr DWORD FINAL_PATH_DOS_NORMALIZED = 0;  // FILE_NAME_NORMALIZED | VOLUME_NAME_DOS

using final_path_function = DWORD(WINAPI*)(HANDLE, wchar_t*, DWORD, DWORD);

// Looked up at run time: the function is missing on older systems.
final_path_function find_final_path_function() {
    HMODULE kernel = GetModuleHandleA("Kernel32.dll");
    if (kernel == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<final_path_function>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "GetFinalPathNameByHandleW")));
}

bool starts_with(const wchar_t* text, const wchar_t* prefix, size_t prefix_chars) {
    return wcsncmp(text, prefix, prefix_chars) == 0;
}

void remove_leading(wchar_t* path, size_t count) {
    wmemmove(path, path + count, wcslen(path + count) + 1);
}

// Writes the short form of `path` over it. A failed query leaves it unchanged. Each query walks
// every component of the path, which under Wine costs over half a millisecond, so the first one
// asks for the form itself into a buffer of the path's capacity; a form that does not fit there
// is then asked for by its size first, and a buffer of that size.
void replace_by_short_form(wchar_t* path, size_t capacity) {
    wchar_t fitted[OWN_PATH_CHARS];
    const DWORD fitted_chars = static_cast<DWORD>(capacity < OWN_PATH_CHARS ? capacity : OWN_PATH_CHARS);
    const DWORD fitted_length = GetShortPathNameW(path, fitted, fitted_chars);
    if (fitted_length == 0) {
        return;
    }
    if (fitted_length < fitted_chars) {
        copy_wide_bounded(path, fitted, capacity);
        return;
    }
    const DWORD needed = GetShortPathNameW(path, nullptr, 0);
    if (needed == 0) {
        return;
    }
    wchar_t* short_form = static_cast<wchar_t*>(malloc((needed + 1) * sizeof(wchar_t)));
    if (short_form == nullptr) {
        abnormal_exit();
    }
    const DWORD written = GetShortPathNameW(path, short_form, needed);
    if (written > needed) {
        internal_limit_exceeded();
    }
    // A second query that fails (the directory vanished meanwhile) leaves the path as it was.
    if (written != 0) {
        copy_wide_bounded(path, short_form, capacity);
    }
    free(short_form);
}

}  // namespace

void remove_extended_prefix(wchar_t* path) {
    // Only index 5 is tested: "\\?\" and a colon after one code unit is a drive-letter form.
    if (starts_with(path, EXTENDED_PREFIX, EXTENDED_PREFIX_CHARS) && path[4] != 0 && path[5] == COLON) {
        remove_leading(path, EXTENDED_PREFIX_CHARS);
    }
    if (starts_with(path, EXTENDED_UNC_PREFIX, EXTENDED_UNC_PREFIX_CHARS)) {
        // "\\?\UNC\server" becomes "\\server": drop six code units, keep two backslashes.
        remove_leading(path, EXTENDED_UNC_PREFIX_CHARS - 2);
        path[0] = BACKSLASH;
        path[1] = BACKSLASH;
    }
}

void shorten_path_directory(wchar_t* path, size_t capacity) {
    wchar_t* last_backslash = wcsrchr(path, BACKSLASH);
    if (last_backslash == nullptr) {
        replace_by_short_form(path, capacity);
        return;
    }
    wchar_t* last_component = _wcsdup(last_backslash + 1);
    if (last_component == nullptr) {
        abnormal_exit();
    }
    *last_backslash = 0;
    replace_by_short_form(path, capacity);
    append_wide_char_bounded(path, BACKSLASH, capacity);
    append_wide_bounded(path, last_component, capacity);
    free(last_component);
}

void canonicalize_module_path(wchar_t* path, size_t capacity) {
    HANDLE file = CreateFileW(path, /*access*/ 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              /*security*/ nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              /*template*/ nullptr);
    require_terminated(path, capacity);
    if (file != INVALID_HANDLE_VALUE) {
        const final_path_function get_final_path = find_final_path_function();
        if (get_final_path != nullptr) {
            const DWORD length = get_final_path(file, path, static_cast<DWORD>(capacity),
                                                FINAL_PATH_DOS_NORMALIZED);
            CloseHandle(file);
            // 0 is a failed query and leaves the buffer as it was; capacity or more did not fit.
            if (length >= capacity) {
                internal_limit_exceeded();
            }
        } else {
            CloseHandle(file);
        }
        remove_extended_prefix(path);
    }
    shorten_path_directory(path, capacity);
}

void read_own_plain_path_name() {
    if (own_plain_path[0] == 0) {
        GetModuleFileNameW(nullptr, own_plain_path, OWN_PATH_CHARS);
    }
}

// A failed name query leaves the buffer empty; the next call asks again.
const wchar_t* get_own_executable_path(bool resolved) {
    if (resolved) {
        if (own_resolved_path[0] == 0) {
            GetModuleFileNameW(nullptr, own_resolved_path, OWN_PATH_CHARS);
            canonicalize_module_path(own_resolved_path, OWN_PATH_CHARS);
        }
        return own_resolved_path;
    }
    if (!own_plain_path_shortened) {
        read_own_plain_path_name();
        require_terminated(own_plain_path, OWN_PATH_CHARS);
        shorten_path_directory(own_plain_path, OWN_PATH_CHARS);
        own_plain_path_shortened = own_plain_path[0] != 0;
    }
    return own_plain_path;
}
