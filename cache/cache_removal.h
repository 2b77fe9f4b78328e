// Removal inside the cache: a directory claimed by an open for deletion, which fails while a
// run or a start holds it, taken away with all it holds by the deletion that follows no link.
#pragma once

#include <windows.h>

// Opens the directory for deletion: a handle when it is a plain directory (no link, no
// junction) that no run or start holds, else INVALID_HANDLE_VALUE.
HANDLE claim_directory(const wchar_t* path);

// Removes what lies below the claimed directory, links as themselves, then the directory, and
// closes the claim. Silent: what cannot be removed, or is not what its listing said, stays.
void remove_claimed_directory(HANDLE claim);

// Removes every plain directory in the name directory but `kept_name` that opens for
// deletion: other builds that no run holds, siblings of starts that have ended. Each is listed
// through the name directory's handle and opened relative to it as the listed object, so a
// directory swapped for a link meanwhile is left. Files, links and held directories stay.
void remove_unused_directories(const wchar_t* name_directory, const wchar_t* kept_name);
