// The check of a build directory at every start: every payload file's presence and size, read
// from directory listings, and what is missing or has another size written again.
#pragma once

#include <stddef.h>

// Lists the build directory, target_directory, and everything below it that is a plain
// directory, then walks the payload from its first entry: a file that is listed with its size
// is passed over; any other is written again under a name of its own beside it and renamed
// into place, so that no half-written file ever stands under an entry's name. `unique_suffix`
// makes those names differ from every other start's. Fills main_library_path. Ends the process
// with a message when a file cannot be written, or when a link, a directory or another file
// stands where an entry or its directory belongs.
void check_build_files(const wchar_t* unique_suffix);
