// The token's profile directory: userenv's GetUserProfileDirectoryW, looked up at the call.
#include "support/profile_directory.h"

#include <windows.h>

#include "support/shell_functions.h"

namespace {

using get_user_profile_directory_function = BOOL(WINAPI*)(HANDLE token, LPWSTR path, LPDWORD size);

// GetCurrentProcessToken's pseudo handle, which token queries take from Windows 8 on; before,
// the query fails and the caller falls back.
const HANDLE CURRENT_PROCESS_TOKEN = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4));

}  // namespace

// Called once per process, at the first directory check, so the lookup is not cached.
bool get_token_profile_directory(wchar_t* path, size_t capacity) {
    const auto get_user_profile_directory = reinterpret_cast<get_user_profile_directory_function>(
        find_system_function(L"userenv.dll", "GetUserProfileDirectoryW"));
    DWORD size = static_cast<DWORD>(capacity);
    return get_user_profile_directory != nullptr && capacity <= MAXDWORD &&
           get_user_profile_directory(CURRENT_PROCESS_TOKEN, path, &size) != FALSE && path[0] != 0;
}
