// Removal inside the cache: a directory claimed by an open for deletion, which fails while a
// run or a start holds it, taken away with all it holds, following no link.
#pragma once

#include <windows.h>

// Opens the directory for deletion: a handle when it is a plain directory (no link, no
// junction) that no run or start holds, else INVALID_HANDLE_VALUE.
HANDLE claim_directory(const wchar_t* path);

// Removes what lies below the claimed directory, links as themselves, then the directory, and
// closes the claim. `depth` counts the levels above it in the removal. Silent: what cannot be
// removed stays, a file that turns out to be a link to elsewhere too.
void remove_claimed_directory(const wchar_t* path, HANDLE claim, unsigned depth = 0);
