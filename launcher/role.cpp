// Role detection and the parent's environment reset. Every failed test of the proof that a
// parent exists and runs this very executable leads quietly to the parent role.
#include "launcher/role.h"

#include <windows.h>
#include <psapi.h>
#include <errno.h>
#include <stdio.h>
#include <wchar.h>

#include "paths/executable_path.h"
#include "support/bounded_string.h"
#include "support/decimal_text.h"
#include "support/environment.h"

namespace {

constexpr size_t PARENT_IMAGE_PATH_CHARS = 2048;

// Parses the whole value as a decimal 32-bit number, as wcstol does (leading space and sign pass).
bool parse_process_id(const wchar_t* text, DWORD* process_id) {
    wchar_t* end = nullptr;
    errno = 0;
    const long value = wcstol(text, &end, 10);
    if (errno == ERANGE || end == text || *end != 0) {
        return false;
    }
    *process_id = static_cast<DWORD>(value);
    return true;
}

bool reports_own_module_name(const wchar_t* path, DWORD length) {
    wchar_t own_name[PARENT_IMAGE_PATH_CHARS];
    return length < PARENT_IMAGE_PATH_CHARS &&
           GetModuleFileNameW(/*module*/ nullptr, own_name, PARENT_IMAGE_PATH_CHARS) == length &&
           wmemcmp(own_name, path, length) == 0;
}

bool parent_runs_this_executable(DWORD process_id) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id);
    if (process == nullptr) {
        return false;
    }
    wchar_t parent_image_path[PARENT_IMAGE_PATH_CHARS];
    bool same = false;
    const DWORD parent_length = K32GetModuleFileNameExW(process, nullptr, parent_image_path, PARENT_IMAGE_PATH_CHARS);
    if (parent_length != 0) {
        // The same text as the own module file name names the same file now, and the same
        // steps would give both the same canonical form: neither is made. A launcher started
        // by its parent's own module name (every child of a parent) so asks the file system
        // nothing here, and a form too long for the parent's buffer cannot fail a run that
        // needs no such buffer.
        if (reports_own_module_name(parent_image_path, parent_length)) {
            same = true;
        } else {
            canonicalize_module_path(parent_image_path, PARENT_IMAGE_PATH_CHARS);
            same = wcscmp(get_own_executable_path(true), parent_image_path) == 0;
        }
    }
    CloseHandle(process);
    return same;
}

}  // namespace

launcher_role detect_role() {
    const wchar_t* parent_text = get_env_narrow("TARVEN_ONEFILE_PARENT");
    DWORD parent_id = 0;
    if (parent_text != nullptr && parse_process_id(parent_text, &parent_id) &&
        parent_runs_this_executable(parent_id)) {
        return launcher_role::child;
    }
    reset_parent_environment();
    return launcher_role::parent;
}

void reset_parent_environment() {
    set_env_narrow("TARVEN_ONEFILE_START", nullptr);
    set_env_narrow("TARVEN_ONEFILE_TIME_US", nullptr);
    set_env_narrow("TARVEN_ONEFILE_RANDOM", nullptr);
    char narrow_id[PROCESS_ID_TEXT_CHARS];
    format_decimal(narrow_id, sizeof narrow_id, GetCurrentProcessId());
    wchar_t wide_id[PROCESS_ID_TEXT_CHARS] = {0};
    widen_append_bounded(wide_id, narrow_id, PROCESS_ID_TEXT_CHARS);
    set_env_narrow("TARVEN_ONEFILE_PARENT", wide_id);
}
