// The user's profile directory as the process token names it: the system's profile list read
// through ntdll, or else userenv found at run time. A static import of userenv would add it to
// every start, the child's too.
#pragma once

#include <stddef.h>

// Each writes the token's profile directory into path, terminated. False, with path
// unspecified, when the directory cannot be had, does not fit or is empty.
//
// The entry of the token's user in the system's profile list, with its environment variables
// expanded; false too when the list has no such entry.
bool read_listed_profile_directory(wchar_t* path, size_t capacity);
// The profile folder from the list's value of that type and data, terminated or not, with its
// environment variables expanded where the type asks for it; false too for a type other than
// text. The data is terminated in place, in its buffer of data_chars code units.
bool take_profile_folder_value(unsigned long type, wchar_t* data, size_t data_bytes, size_t data_chars,
                               wchar_t* path, size_t capacity);
// Userenv's GetUserProfileDirectoryW for the process token; false too without userenv.
bool query_userenv_profile_directory(wchar_t* path, size_t capacity);
// The first of the two that gives it.
bool get_token_profile_directory(wchar_t* path, size_t capacity);
