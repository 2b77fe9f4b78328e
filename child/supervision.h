// Child supervision: launcher_directory, the child's environment, its start, the wait for its
// exit code, and the console control handler of the parent role.
#pragma once

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

constexpr size_t LAUNCHER_DIRECTORY_CHARS = 4097;

// The launcher executable's directory, never ending in a backslash ("D:" at a drive root).
extern wchar_t launcher_directory[LAUNCHER_DIRECTORY_CHARS];

// Sets TARVEN_ONEFILE_DIRECTORY and TARVEN_ORIGINAL_ARGV0 for the application.
void publish_child_environment();

// Starts this executable again as the child, with the command line that
// build_child_command_line made, in a job that ends it with the launcher, sweeps leftovers of
// earlier runs, waits for the child without limit, removes the target directory and returns
// the child's exit code in all 32 bits, or 1 when it cannot be read. Removes the directory
// and exits with a message when the child cannot be started.
uint32_t run_child();

// Ctrl-C, Ctrl-Break, close, logoff and shutdown run cleanup_target, the last three with the
// shorter grace; every code returns FALSE so that the next handler, by default the one that
// ends the process, runs too.
BOOL WINAPI console_event_handler(DWORD event_code);
