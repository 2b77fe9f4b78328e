// The run sequence after the role is fixed: target directory, console handler, payload walk,
// then the child's hand-over to the application library or the parent's supervision.
#pragma once

#include "launcher/role.h"

// Returns the process exit code.
int run_launcher(launcher_role role);

// Loads the application library, main_library_path, with target_directory and System32 as the
// only places its libraries come from, and returns its run_code's result.
int run_application_library();
