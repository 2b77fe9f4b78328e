// The run's own cleanup: cleanup_target stops a child still running and deletes the run's
// directory, on the main thread after the child ends or on the thread of a console event or of
// the session's end.
#pragma once

#include <windows.h>

#include "support/run_state.h"

// How long a cleanup lets a running child end by itself: Ctrl-C and Ctrl-Break leave it the
// full time; closing the console, where the system ends the launcher 5 s after the event,
// leaves it so much that termination and deletion still fit; the session's end leaves it
// about as long as the system waits for a program that holds up the end.
constexpr DWORD INTERRUPT_CHILD_GRACE_MS = 5000;
constexpr DWORD CONSOLE_CLOSE_CHILD_GRACE_MS = 2500;
constexpr DWORD SESSION_END_CHILD_GRACE_MS = 4500;

// The exit code of a child that a cleanup ends, and so of a run that an event ended before its
// application ended by itself: the code that the system's own handler gives a console program
// that Ctrl-C ends. Never 0, which would read as the application's success.
constexpr UINT INTERRUPTED_EXIT_CODE = 0xC000013A;

// Raises cleanup_begun, stops and closes child_process if one is published (the grace, then
// termination with INTERRUPTED_EXIT_CODE), publishes the ended child's exit code, and, once
// cleanup_armed is raised, deletes target_directory. Best effort and silent; may run more than
// once and on several threads at a time.
void cleanup_target(DWORD child_grace_ms = INTERRUPT_CHILD_GRACE_MS);

// Releases the hold and deletes target_directory and everything below it through the walk of
// cleanup/tree_deletion.h, retrying for about two seconds while something in it is in use; only
// while the path names the directory this run created (run_directory_mark). What is not
// what it was listed as, or a link that the platform would follow, stays.
void delete_run_directory();

// For a parent that fails while it extracts: removes what it has written, unless a cleanup has
// begun, which does that itself.
void remove_unfinished_run();
