// The user's profile directory as the process token names it, from userenv found at run time.
// A static import would add userenv to every start, the child's too.
#pragma once

#include <stddef.h>

// Writes the token's profile directory into path, terminated. False, with path unspecified,
// when userenv or the token cannot be had, the call fails, the directory does not fit or is
// empty.
bool get_token_profile_directory(wchar_t* path, size_t capacity);
