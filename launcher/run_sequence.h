// The run sequence: the role, then a parent's run (directory, extraction, child, cleanup) or a
// child's (the application library from the parent's directory).
#pragma once

// Decides the role and runs its list of steps; returns the process exit code.
int run_launcher();
