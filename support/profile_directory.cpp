// The token's profile directory: userenv's GetUserProfileDirectoryW over the process token,
// both functions looked up on first use (advapi32 comes with userenv, so finding it is cheap).
#include "support/profile_directory.h"

#include <windows.h>

namespace {

using open_process_token_function = BOOL(WINAPI*)(HANDLE process, DWORD access, PHANDLE token);
using get_user_profile_directory_function = BOOL(WINAPI*)(HANDLE token, LPWSTR path, LPDWORD size);

open_process_token_function open_process_token = nullptr;
get_user_profile_directory_function get_user_profile_directory = nullptr;
bool profile_library_loaded = false;

void* system_function(const wchar_t* library_name, const char* function_name) {
    HMODULE library = LoadLibraryExW(library_name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return library != nullptr ? reinterpret_cast<void*>(GetProcAddress(library, function_name)) : nullptr;
}

}  // namespace

void load_profile_library() {
    if (profile_library_loaded) {
        return;
    }
    profile_library_loaded = true;
    get_user_profile_directory = reinterpret_cast<get_user_profile_directory_function>(
        system_function(L"userenv.dll", "GetUserProfileDirectoryW"));
    open_process_token =
        reinterpret_cast<open_process_token_function>(system_function(L"advapi32.dll", "OpenProcessToken"));
}

bool get_token_profile_directory(wchar_t* path, size_t capacity) {
    load_profile_library();
    HANDLE token = nullptr;
    if (get_user_profile_directory == nullptr || open_process_token == nullptr || capacity > MAXDWORD ||
        !open_process_token(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    DWORD size = static_cast<DWORD>(capacity);
    const bool found = get_user_profile_directory(token, path, &size) != FALSE;
    CloseHandle(token);
    return found;
}
