// The state of one run that several subsystems share: the target directory, the application
// library's path, and the flags through which the main thread and the console handler's thread
// agree without a lock.
//
// The protocol between the two threads:
// 1. `target_directory` is complete before the console handler is registered; afterwards both
//    threads only read it.
// 2. The main thread sets `cleanup_armed` once the payload header is accepted; nothing clears
//    it. A cleanup before that deletes nothing.
// 3. A cleanup sets `cleanup_begun` before anything else. From then on the extraction makes and
//    writes nothing more: it closes its open file and waits for the event to end the process.
// 4. The main thread sets `child_starting` before it reads `cleanup_begun` and creates the
//    child, and clears it once the child's handle is in `child_process`. A cleanup waits while
//    `child_starting` is set, so either it finds the child or no child starts at all.
// 5. `child_process` holds a handle of the cleanup's own. Whoever closes it takes it first with
//    an atomic exchange against null, so it is closed exactly once; the main thread waits on
//    and reads the exit code through a handle of its own.
#pragma once

#include <windows.h>
#include <stddef.h>

constexpr size_t TARGET_DIRECTORY_CHARS = 4096;
constexpr size_t MAIN_LIBRARY_PATH_CHARS = 4096;

// The absolute per-run directory, without a trailing backslash; set before the payload is read.
extern wchar_t target_directory[TARGET_DIRECTORY_CHARS];

// The first entry's full path; empty until the walk reaches the first entry.
extern wchar_t main_library_path[MAIN_LIBRARY_PATH_CHARS];

// The running child's handle for the cleanup, null when there is none.
extern HANDLE volatile child_process;

// Set once the payload header is accepted.
extern volatile bool cleanup_armed;

// Set by a cleanup, first, before it stops the child or deletes anything.
extern volatile LONG cleanup_begun;

// Set by the main thread while it starts the child and until the handle is shared.
extern volatile LONG child_starting;

inline bool cleanup_has_begun() {
    return InterlockedCompareExchange(&cleanup_begun, 0, 0) != 0;
}
