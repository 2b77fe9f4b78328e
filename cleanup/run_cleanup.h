// The run's own cleanup: cleanup_target stops a child still running and deletes the run's
// directory, on the main thread after the child ends or on the thread of a console event or of
// the session's end; and the removal of a leftover run directory for the sweep.
#pragma once

#include <windows.h>

#include "support/run_state.h"

// How long a cleanup lets a running child end by itself: Ctrl-C and Ctrl-Break leave it the
// full time; console close, logoff and shutdown, where the system ends the launcher about 5 s
// after the event, leave it so much that termination and deletion still fit.
constexpr DWORD INTERRUPT_CHILD_GRACE_MS = 5000;
constexpr DWORD SESSION_END_CHILD_GRACE_MS = 2500;

// Sets cleanup_begun, stops and closes child_process if one is published (the grace, then
// termination with exit code 0), and, once cleanup_armed is set, deletes target_directory.
// Best effort and silent; may run more than once and on several threads at a time.
void cleanup_target(DWORD child_grace_ms = INTERRUPT_CHILD_GRACE_MS);

// Releases the hold and deletes target_directory and everything below it, retrying for about
// two seconds while something remains; only while the path names the directory this run
// created (run_directory_identity), never through a link or junction.
void delete_run_directory();

// For a parent that fails while it extracts: removes what it has written, unless a cleanup has
// begun, which does that itself.
void remove_unfinished_run();

// One removal of a leftover run directory, only while the path names the directory of that
// identity; links and junctions inside go as themselves. Main thread only.
void remove_leftover_tree(const wchar_t* path, const directory_identity& identity);
