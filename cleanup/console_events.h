// The console control handler of the parent role and the session's end: the events that end a
// run, with its cleanup first and the run's exit code last.
#pragma once

#include <windows.h>

// Ctrl-C, Ctrl-Break, close, logoff and shutdown end the run (end_run_for_event), close with
// the shorter grace, logoff and shutdown with the session's; other codes return FALSE, so
// that the next handler runs.
BOOL WINAPI console_event_handler(DWORD event_code);

// An event ends the run: the child keeps the grace to end by itself and is ended then if it
// must, the run's directory goes, and the launcher ends with the child's exit code, which is
// INTERRUPTED_EXIT_CODE for a child that the cleanup ended, or with INTERRUPTED_EXIT_CODE when
// no child ran. Does not return.
[[noreturn]] void end_run_for_event(DWORD child_grace_ms);
