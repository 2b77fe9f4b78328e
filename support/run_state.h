// The state of one run that several subsystems share: the target directory, the application
// library's path, the held run directory, and the flags through which the threads of a parent
// agree without a lock.
//
// The protocol between the threads:
// 1. `target_directory` is complete before the console handler is registered; afterwards both
//    threads only read it.
// 2. The main thread raises `cleanup_armed` once the payload header is accepted; nothing
//    lowers it. A cleanup before that deletes nothing.
// 3. A cleanup raises `cleanup_begun` before anything else. From then on the extraction makes and
//    writes nothing more: it closes its open file and waits for the event to end the process.
// 4. The main thread raises `child_starting` before it reads `cleanup_begun` and creates the
//    child, and lowers it once the child's handle is in `child_process`. A cleanup waits while
//    `child_starting` is raised, so either it finds the child or no child starts at all.
// 5. `child_process` holds a handle of the cleanup's own. Whoever closes it takes it first with
//    an atomic exchange against null, so it is closed exactly once; the main thread waits on
//    and reads the exit code through a handle of its own.
// 6. `run_directory_hold` is the run's directory held open without delete sharing, from its
//    creation by the parent, and from the start of the child in the child, so that no sweep of
//    another launcher takes it; a run that cannot take it does not run. Whoever closes it takes
//    it with an atomic exchange first.
// 7. `run_directory_mark` is written once, by the thread that opens the hold, before
//    `run_directory_marked` is raised; readers look at it only once they see the flag. A
//    cleanup deletes only a directory at `target_directory` that bears that mark.
// 8. Cleanups may come from three threads: the main thread after the child, the console
//    handler's thread and the session window's thread. The rules above hold for any number.
// 9. `child_exit_code` is written, the same value by whichever thread reads it from the ended
//    child, before `child_exit_code_known` is raised; it is read only once the flag is seen.
//    The main thread writes it before it closes the cleanup's handle, so a cleanup that finds
//    no handle left to wait on finds the code. A cleanup that ends the child gives it the exit
//    code that the run is to end with, so a code read after that is still the run's, and an
//    event's thread and the main thread, whichever ends the process, end it with one code.
// 10. The first event that ends the run raises `run_ending` (raise_flag_first); an event
//    that finds it raised already waits for that one to end the process, so a second event
//    never cuts short the child's time that the first one granted.
// 11. The sweep of leftovers runs on a thread of its own from the child's start on. It reads
//     `target_directory` and `cleanup_begun` only, walks with state of its own, leaves the
//     cleanup's helper threads alone (its walk has none), and is never waited for: a cleanup
//     that begins stops it at its next name, and the process's end ends it.
// 12. `deletion_attempt_running` is the deletion's turn: one attempt at the target directory
//    runs at a time, and a cleanup that meets another's waits for it to end, since whichever
//    cleanup returns first may end the process, and with it the other's attempt.
#pragma once

#include <windows.h>
#include <stddef.h>

constexpr size_t TARGET_DIRECTORY_CHARS = 4096;
constexpr size_t MAIN_LIBRARY_PATH_CHARS = 4096;

// The absolute per-run directory, without a trailing backslash; set before the payload is read.
extern wchar_t target_directory[TARGET_DIRECTORY_CHARS];

// The first entry's full path; empty until the walk reaches the first entry.
extern wchar_t main_library_path[MAIN_LIBRARY_PATH_CHARS];

// A flag that the threads of a parent share. It is raised, lowered and read only through the
// functions below, each a full barrier: a thread that sees it raised also sees what the
// raising thread wrote before it.
struct shared_flag {
    volatile LONG raised;
};

inline void raise_flag(shared_flag& flag) { InterlockedExchange(&flag.raised, 1); }
inline void lower_flag(shared_flag& flag) { InterlockedExchange(&flag.raised, 0); }
inline bool flag_is_raised(shared_flag& flag) { return InterlockedCompareExchange(&flag.raised, 0, 0) != 0; }
// Raises the flag; true only for the one call that found it lowered.
inline bool raise_flag_first(shared_flag& flag) { return InterlockedExchange(&flag.raised, 1) == 0; }

// The running child's handle for the cleanup, null when there is none.
extern HANDLE volatile child_process;

// Raised once the payload header is accepted.
extern shared_flag cleanup_armed;

// Raised by a cleanup, first, before it stops the child or deletes anything.
extern shared_flag cleanup_begun;

// Raised by the main thread while it starts the child and until the handle is shared.
extern shared_flag child_starting;

// Raised by the first event that ends the run.
extern shared_flag run_ending;

// The child's exit code once a thread has read it from the ended child; valid once
// child_exit_code_known is raised.
extern volatile DWORD child_exit_code;
extern shared_flag child_exit_code_known;

inline void publish_child_exit_code(DWORD exit_code) {
    child_exit_code = exit_code;
    raise_flag(child_exit_code_known);
}

// Raised by a cleanup while it makes one deletion attempt at target_directory.
extern shared_flag deletion_attempt_running;

// Which directory a path names: its volume and its file index, stable while it exists.
struct directory_identity {
    DWORD volume_serial;
    DWORD index_high;
    DWORD index_low;
};

// The run's directory held open, null when it is not held (yet, or any more).
extern HANDLE volatile run_directory_hold;

// The longest name that the file system gives an object on its volume, terminator included,
// and a record of such a name as the file system gives it (FILE_NAME_INFO: the name's length in
// bytes, then the name).
constexpr size_t OBJECT_NAME_CHARS = 32768;
constexpr size_t OBJECT_NAME_RECORD_BYTES = sizeof(DWORD) + OBJECT_NAME_CHARS * sizeof(wchar_t);

// A directory as its hold found it: its file id and its name on its volume, as the file system
// gives it. Together they tell it from whatever its path names later, as the deletion's walk
// tells each entry it lists.
struct directory_mark {
    LONGLONG file_id;
    alignas(8) unsigned char name_record[OBJECT_NAME_RECORD_BYTES];
};

// The mark of the directory this run created; valid once run_directory_marked is raised.
extern directory_mark run_directory_mark;
extern shared_flag run_directory_marked;

inline bool cleanup_has_begun() { return flag_is_raised(cleanup_begun); }
