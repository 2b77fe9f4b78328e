// Removal of the target directory: cleanup_target stops a child still running and deletes the
// tree, on the main thread after the child ends or on the console handler's thread.
#pragma once

// Sets cleanup_begun, stops and closes child_process if one is published (5000 ms grace, then
// termination with exit code 0), and, once cleanup_armed is set, deletes target_directory.
// Best effort and silent; may run more than once and on two threads at a time.
void cleanup_target();

// Deletes target_directory and everything below it, retrying for about two seconds while
// something remains.
void delete_target_directory();
