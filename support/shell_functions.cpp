// Functions of System32 libraries found at run time: shell32's, loaded on first use, and
// the library that shell32 forwards a function to.
#include "support/shell_functions.h"

#include <shlobj.h>

namespace {

// The longest library name of a forwarder that is followed, terminator included; the loader
// adds the ".dll" that a forwarder leaves out.
constexpr size_t FORWARDER_LIBRARY_NAME_CHARS = 64;
constexpr char FORWARDER_SEPARATOR = '.';

// CommandLineToArgvW where shell32 forwards it, or else shell32's own; null without either.
// Written once, by whichever thread searches first; the others wait for that search.
void* command_line_splitter = nullptr;
INIT_ONCE command_line_splitter_search = INIT_ONCE_STATIC_INIT;

using get_folder_path_function = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);
using command_line_to_argv_function = LPWSTR*(WINAPI*)(LPCWSTR, int*);

void* shell_function(const char* name) {
    return find_system_function(L"shell32.dll", name);
}

bool same_name(const char* one, const char* other) {
    for (; *one == *other; ++one, ++other) {
        if (*one == 0) {
            return true;
        }
    }
    return false;
}

// Where shell32's export table names another library's function in place of its own code (Wine
// keeps CommandLineToArgvW in shcore), that very function is taken from that library, which
// loads without user32 and gdi32. The table is read from an image mapping that runs no code and
// loads nothing; the mapping stays, as the name found in it is used from there. Null when the
// export is shell32's own code.
void* forwarded_shell_function(const char* name) {
    const HMODULE image = LoadLibraryExW(L"shell32.dll", nullptr,
                                         LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (image == nullptr) {
        return nullptr;
    }
    // The handle of an image mapping carries flags in its two low bits; mapping it as an image
    // has checked its headers.
    const auto base = reinterpret_cast<const unsigned char*>(reinterpret_cast<ULONG_PTR>(image) & ~ULONG_PTR{3});
    const auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY table = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + table.VirtualAddress);
    const auto names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    const auto ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
    const auto functions = reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);
    for (DWORD i = 0; table.Size != 0 && i < exports->NumberOfNames; ++i) {
        if (!same_name(reinterpret_cast<const char*>(base + names[i]), name)) {
            continue;
        }
        // An address inside the table itself is a forwarder's text, "library.function", not code.
        const DWORD address = functions[ordinals[i]];
        if (address < table.VirtualAddress || address - table.VirtualAddress >= table.Size) {
            return nullptr;
        }
        const char* forwarder = reinterpret_cast<const char*>(base + address);
        wchar_t library_name[FORWARDER_LIBRARY_NAME_CHARS];
        size_t length = 0;
        for (; forwarder[length] != FORWARDER_SEPARATOR; ++length) {
            if (forwarder[length] == 0 || length + 1 >= FORWARDER_LIBRARY_NAME_CHARS) {
                return nullptr;
            }
            library_name[length] = static_cast<unsigned char>(forwarder[length]);
        }
        library_name[length] = 0;
        // A forwarder by ordinal ("library.#12") is left to shell32.
        const char* function_name = forwarder + length + 1;
        return function_name[0] == '#' ? nullptr : find_system_function(library_name, function_name);
    }
    return nullptr;
}

BOOL CALLBACK search_command_line_splitter(INIT_ONCE*, void*, void**) {
    command_line_splitter = forwarded_shell_function("CommandLineToArgvW");
    if (command_line_splitter == nullptr) {
        command_line_splitter = shell_function("CommandLineToArgvW");
    }
    return TRUE;
}

}  // namespace

// The console handler's thread may get here at the same time as the main thread: a library
// loaded twice only counts one reference more, and one already loaded is not loaded again.
void* find_system_function(const wchar_t* library_name, const char* function_name) {
    const HMODULE library = LoadLibraryExW(library_name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return library != nullptr ? reinterpret_cast<void*>(GetProcAddress(library, function_name)) : nullptr;
}

HRESULT shell_get_folder_path(int folder, wchar_t* path) {
    const auto function = reinterpret_cast<get_folder_path_function>(shell_function("SHGetFolderPathW"));
    return function != nullptr ? function(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path) : E_FAIL;
}

void prepare_shell_command_line_to_argv() {
    InitOnceExecuteOnce(&command_line_splitter_search, search_command_line_splitter, /*parameter*/ nullptr,
                        /*context*/ nullptr);
}

wchar_t** shell_command_line_to_argv(const wchar_t* command_line, int* argument_count) {
    prepare_shell_command_line_to_argv();
    const auto function = reinterpret_cast<command_line_to_argv_function>(command_line_splitter);
    return function != nullptr ? function(command_line, argument_count) : nullptr;
}
