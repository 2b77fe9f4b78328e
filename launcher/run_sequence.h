// The run sequence: the role, then a parent's run (directory, extraction, child, cleanup) or a
// child's (the application library from the parent's directory).
#pragma once

// Decides the role and runs its list of steps; returns the process exit code.
int run_launcher();

// Loads the application library, main_library_path, with target_directory and System32 as the
// only places its libraries come from, and returns its run_code's result.
int run_application_library();
