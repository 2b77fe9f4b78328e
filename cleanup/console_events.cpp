// The console control handler and the end of a run by an event: which events end it, with how
// much grace for the child, and the exit code the launcher then ends with.
#include "cleanup/console_events.h"

#include "cleanup/run_cleanup.h"
#include "support/run_state.h"

BOOL WINAPI console_event_handler(DWORD event_code) {
    switch (event_code) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            end_run_for_event(INTERRUPT_CHILD_GRACE_MS);
        // The system ends the process 5 s after this one.
        case CTRL_CLOSE_EVENT:
            end_run_for_event(CONSOLE_CLOSE_CHILD_GRACE_MS);
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            end_run_for_event(SESSION_END_CHILD_GRACE_MS);
        default:
            return FALSE;
    }
}

// The process ends here rather than in the system's handler, whose code would not be the
// application's, and before the main thread could end it: a main thread stopped in the
// extraction by the cleanup would wait for ever. Whichever thread read the child's code, its
// own or the main thread after its wait, read the run's, as an ended child has the run's code.
void end_run_for_event(DWORD child_grace_ms) {
    if (!raise_flag_first(run_ending)) {
        for (;;) {
            Sleep(INFINITE);  // the first event's thread ends the process
        }
    }
    cleanup_target(child_grace_ms);
    const DWORD exit_code = flag_is_raised(child_exit_code_known) ? child_exit_code : INTERRUPTED_EXIT_CODE;
    TerminateProcess(GetCurrentProcess(), exit_code);
    for (;;) {
        Sleep(INFINITE);  // TerminateProcess of the own process does not return
    }
}
