// Role detection: a process is the child of a running launcher of the same executable file,
// named by TARVEN_ONEFILE_PARENT, or else the parent of a new run.
#pragma once

enum class launcher_role { parent, child };

// Decides the role once. A parent has reset its environment when this returns.
launcher_role detect_role();

// Removes the per-run variables a previous run may have left and publishes the own process id.
void reset_parent_environment();
