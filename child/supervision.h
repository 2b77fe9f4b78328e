// Child supervision: launcher_directory, the child's environment, its start and the wait for
// its exit code.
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
// build_child_command_line made and the environment that publish_child_environment set, in the
// job that join_child_job made if there is one, and publishes its handle for the cleanup
// (child_process). Exits with a message, after the failure cleanup, when the child cannot be
// started.
void launch_child();

// Waits for the child that launch_child started, without limit, and returns its exit code in
// all 32 bits, or 1 when it cannot be read.
uint32_t wait_for_child();
