// The state of one run that several subsystems share: the target directory, the application
// library's path, the held run directory, and the flags through which the threads of a parent
// agree without a lock.
//
// The protocol between the threads:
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
// 6. `run_directory_hold` is the run's directory held open without delete sharing, from its
//    creation by the parent, and from the start of the child in the child, so that no sweep of
//    another launcher takes it; a run that cannot take it does not run. Whoever closes it takes
//    it with an atomic exchange first.
// 7. `run_directory_identity` is written once, by the thread that opens the hold, before
//    `run_directory_identified` is set; readers look at it only once they see the flag. A
//    cleanup deletes only a directory at `target_directory` with that identity.
// 8. Cleanups may come from three threads: the main thread after the child, the console
//    handler's thread and the session window's thread. The rules above hold for any number.
// 9. The sweep of leftovers runs on a thread of its own from the child's start on. It reads
//    `target_directory` and `cleanup_begun` only, walks with state of its own, and is never
//    waited for: a cleanup that begins stops it at its next name, and the process's end ends it.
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

// Which directory a path names: its volume and its file index, stable while it exists.
struct directory_identity {
    DWORD volume_serial;
    DWORD index_high;
    DWORD index_low;
};

// The run's directory held open, null when it is not held (yet, or any more).
extern HANDLE volatile run_directory_hold;

// The identity of the directory this run created; valid once run_directory_identified is set.
extern directory_identity run_directory_identity;
extern volatile LONG run_directory_identified;

inline bool cleanup_has_begun() {
    return InterlockedCompareExchange(&cleanup_begun, 0, 0) != 0;
}
