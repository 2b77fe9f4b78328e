// The preparation of the child's start on a thread beside the parent's run, which then becomes
// the session window's thread, and the wait for that preparation.
#include "launcher/child_start_preparation.h"

#include <windows.h>

#include "child/command_line.h"
#include "cleanup/session_window.h"
#include "cleanup/tree_deletion.h"
#include "payload/extraction.h"
#include "support/shell_functions.h"

namespace {

HANDLE preparation_thread = nullptr;
HANDLE preparation_done = nullptr;  // set once all is found; the thread goes on

void prepare_child_start() {
    find_profile_directory();  // the profile list's entry, for the directory registry's first slot
    if (command_line_needs_splitting()) {
        prepare_shell_command_line_to_argv();
    }
    prepare_tree_deletion();   // the deletion's system functions, for the sweep and the cleanup
}

// The loader serves one thread at a time: the window's user32 load, which holds it for a while,
// comes when nothing the child's start needs is left to load or ask for. The profile query too
// takes the loader's lock (its system functions are looked up by name, and its fall-back loads
// userenv), so it is made here rather than on the main thread, whose extraction may end while
// user32 loads.
DWORD WINAPI prepare_child_start_then_run_session_window(void*) {
    prepare_child_start();
    SetEvent(preparation_done);
    run_session_window();      // best effort: without it a session's end cleans nothing
    return 0;
}

}  // namespace

void begin_child_start_preparation() {
    preparation_done = CreateEventW(/*security attributes*/ nullptr, /*manual reset*/ TRUE, /*set*/ FALSE,
                                    /*name*/ nullptr);
    if (preparation_done != nullptr) {
        // The default stack, as the session window's thread has: a session's end runs the cleanup there.
        preparation_thread = CreateThread(/*security attributes*/ nullptr, /*stack*/ 0,
                                          prepare_child_start_then_run_session_window, /*parameter*/ nullptr,
                                          /*flags*/ 0, /*thread id*/ nullptr);
    }
    if (preparation_thread == nullptr) {
        if (preparation_done != nullptr) {
            CloseHandle(preparation_done);
            preparation_done = nullptr;
        }
        prepare_child_start();
        start_session_window();
    }
}

void finish_child_start_preparation() {
    if (preparation_thread != nullptr) {
        // Not examined: the thread sets the event once its loads and lookups have returned, and
        // what a failed wait leaves unfound, the steps after it find for themselves.
        WaitForSingleObject(preparation_done, INFINITE);
        CloseHandle(preparation_done);  // set, so the thread is done with it
        CloseHandle(preparation_thread);
        preparation_done = nullptr;
        preparation_thread = nullptr;
    }
}
