// shell32, loaded from System32 alone on first use or ahead of it on a thread of its own, and
// the lookups of its three functions.
#include "support/shell_functions.h"

#include <shlobj.h>

namespace {

using get_folder_path_function = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);
using command_line_to_argv_function = LPWSTR*(WINAPI*)(LPCWSTR, int*);
using file_operation_function = int(WINAPI*)(LPSHFILEOPSTRUCTW);

// The preload thread, the console handler's thread and the main thread may get here at the same
// time: each then loads the same module, which only counts one reference more.
HMODULE shell_library() {
    static HMODULE volatile shell = nullptr;
    HMODULE loaded = shell;
    if (loaded == nullptr) {
        loaded = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&shell), loaded);
    }
    return loaded;
}

void* shell_function(const char* name) {
    HMODULE shell = shell_library();
    return shell != nullptr ? reinterpret_cast<void*>(GetProcAddress(shell, name)) : nullptr;
}

DWORD WINAPI preload_shell_library(void*) {
    shell_library();
    return 0;
}

}  // namespace

void start_shell_preload() {
    const HANDLE thread = CreateThread(/*security attributes*/ nullptr, /*stack size*/ 0, preload_shell_library,
                                       /*argument*/ nullptr, /*flags*/ 0, /*thread id*/ nullptr);
    if (thread != nullptr) {
        CloseHandle(thread);  // without the thread, the first use loads the library
    }
}

HRESULT shell_get_folder_path(int folder, wchar_t* path) {
    const auto function = reinterpret_cast<get_folder_path_function>(shell_function("SHGetFolderPathW"));
    return function != nullptr ? function(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path) : E_FAIL;
}

wchar_t** shell_command_line_to_argv(const wchar_t* command_line, int* argument_count) {
    const auto function =
        reinterpret_cast<command_line_to_argv_function>(shell_function("CommandLineToArgvW"));
    return function != nullptr ? function(command_line, argument_count) : nullptr;
}

int shell_file_operation(SHFILEOPSTRUCTW* request) {
    const auto function = reinterpret_cast<file_operation_function>(shell_function("SHFileOperationW"));
    return function != nullptr ? function(request) : ERROR_MOD_NOT_FOUND;
}
