// The console control handler: which events clean up, and with how much grace for the child.
#include "cleanup/console_events.h"

#include "cleanup/run_cleanup.h"

BOOL WINAPI console_event_handler(DWORD event_code) {
    switch (event_code) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            cleanup_target(INTERRUPT_CHILD_GRACE_MS);
            break;
        // The system ends the process about 5 s after these.
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            cleanup_target(SESSION_END_CHILD_GRACE_MS);
            break;
        default:
            break;
    }
    return FALSE;
}
