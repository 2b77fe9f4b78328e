// Cached runs: the application runs in-process from a build directory below the user's local
// application data, %LOCALAPPDATA%\Tarven\NAME\BUILD, extracted once per build and checked at
// every start.
#pragma once

// Reads the cache record at the payload's end, makes or checks the build directory, holds it
// for the process's life and removes the builds of NAME that no run holds, and the half-made
// ones that no start holds. Returns with target_directory naming the build directory and
// main_library_path the application library in it. Ends the process with a one-line message
// and exit code 2 when it cannot.
void prepare_cached_build();
