// cleanup_target and delete_run_directory: the child stopped, then the run's directory deleted
// through the handle-relative walk, only while its path names the directory this run made, with
// a bounded retry while something in it is still in use.
#include "cleanup/run_cleanup.h"

#include <windows.h>

#include "cleanup/run_directory.h"
#include "cleanup/tree_deletion.h"
#include "support/run_state.h"

namespace {

constexpr DWORD CHILD_START_POLL_MS = 5;
// Termination is asynchronous: until the child has really ended it still holds its libraries,
// and the deletion would find them in use. Bounded, so that a session's end keeps its time.
constexpr DWORD TERMINATION_WAIT_MS = 1000;
constexpr int DELETION_RETRIES = 20;
constexpr DWORD DELETION_PAUSE_MS = 100;
constexpr DWORD ANY_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How long a cleanup waits for another thread's deletion attempt to end; a walk of a large
// tree on a loaded machine takes seconds, and nothing else holds an attempt up.
constexpr DWORD DELETION_TURN_WAIT_MS = 30000;
constexpr DWORD DELETION_TURN_POLL_MS = 5;

// The own directory's walk, taken only with the deletion's turn, so two cleanups never share it;
// the one walk of the process whose files helpers may delete.
tree_deletion own_walk;

bool target_directory_remains() {
    return GetFileAttributesW(target_directory) != INVALID_FILE_ATTRIBUTES;
}

// One attempt over the directory that target_directory names, opened once and only when it is
// the directory this run made; a link there, or another directory, is refused with all it
// holds. A cleanup that meets another thread's attempt waits for it to end instead of counting
// it as its own: the thread whose cleanup returns first ends the process, in the middle of the
// other thread's walk, and what that walk had not yet removed would stay.
deletion_result attempt_deletion() {
    for (DWORD waited = 0; !raise_flag_first(deletion_attempt_running); waited += DELETION_TURN_POLL_MS) {
        if (waited >= DELETION_TURN_WAIT_MS) {
            return deletion_result::busy;
        }
        Sleep(DELETION_TURN_POLL_MS);
    }
    deletion_result result = deletion_result::removed;
    const HANDLE directory = open_directory_for_deletion(target_directory, ANY_SHARING);
    if (directory != nullptr) {
        own_walk.helpers_allowed = true;
        result = bears_mark(directory, run_directory_mark, own_walk.name_record, sizeof own_walk.name_record)
                     ? delete_directory_tree(directory, &own_walk)
                     : deletion_result::refused;
        CloseHandle(directory);
    } else if (target_directory_remains()) {
        // No plain directory opens there: a link, something else, or one in use.
        directory_identity found;
        result = read_plain_directory_identity(target_directory, &found) ? deletion_result::busy
                                                                          : deletion_result::refused;
    }
    lower_flag(deletion_attempt_running);
    return result;
}

}  // namespace

void delete_run_directory() {
    release_run_directory_hold();  // the hold keeps the directory itself from going
    if (!flag_is_raised(run_directory_marked)) {
        return;  // never held: not known to be this run's
    }
    for (int attempt = 0; attempt <= DELETION_RETRIES; ++attempt) {
        if (attempt > 0) {
            Sleep(DELETION_PAUSE_MS);
        }
        const deletion_result result = attempt_deletion();
        if (result != deletion_result::busy) {
            return;
        }
    }
}

void remove_unfinished_run() {
    if (cleanup_has_begun()) {
        return;
    }
    delete_run_directory();
}

void cleanup_target(DWORD child_grace_ms) {
    // First, so that the extraction creates nothing more while the tree goes.
    raise_flag(cleanup_begun);
    // A child being started is shared within the start's time; a failed start ends the
    // process, so the wait is bounded by the grace time rather than left open.
    for (DWORD waited = 0; flag_is_raised(child_starting) && waited < child_grace_ms;
         waited += CHILD_START_POLL_MS) {
        Sleep(CHILD_START_POLL_MS);
    }
    HANDLE process = InterlockedExchangePointer(&child_process, nullptr);
    if (process != nullptr) {
        bool ended = WaitForSingleObject(process, child_grace_ms) == WAIT_OBJECT_0;
        if (!ended) {
            TerminateProcess(process, INTERRUPTED_EXIT_CODE);
            ended = WaitForSingleObject(process, TERMINATION_WAIT_MS) == WAIT_OBJECT_0;
        }
        DWORD exit_code = 0;
        if (ended && GetExitCodeProcess(process, &exit_code)) {
            publish_child_exit_code(exit_code);
        }
        CloseHandle(process);
    }
    if (!flag_is_raised(cleanup_armed)) {
        return;
    }
    delete_run_directory();
}
