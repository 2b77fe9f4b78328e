// shell32, loaded from System32 alone on first use, and the lookups of its three functions.
#include "support/shell_functions.h"

#include <shlobj.h>

namespace {

using get_folder_path_function = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);
using command_line_to_argv_function = LPWSTR*(WINAPI*)(LPCWSTR, int*);
using file_operation_function = int(WINAPI*)(LPSHFILEOPSTRUCTW);

// The console handler's thread may get here at the same time as the main thread: both then
// load the same module, which only counts one reference more.
void* shell_function(const char* name) {
    static HMODULE shell = nullptr;
    if (shell == nullptr) {
        shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (shell == nullptr) {
            return nullptr;
        }
    }
    return reinterpret_cast<void*>(GetProcAddress(shell, name));
}

}  // namespace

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
