// Process-wide state of one run that several subsystems share: the target directory and the
// application library's full path, both written once.
#pragma once

#include <stddef.h>

constexpr size_t TARGET_DIRECTORY_CHARS = 4096;
constexpr size_t MAIN_LIBRARY_PATH_CHARS = 4096;

// The absolute per-run directory, without a trailing backslash; set before the payload is read.
extern wchar_t target_directory[TARGET_DIRECTORY_CHARS];

// The first entry's full path; empty until the walk reaches the first entry.
extern wchar_t main_library_path[MAIN_LIBRARY_PATH_CHARS];
