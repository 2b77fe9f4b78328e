// The console control handler of the parent role: the console's events run the run's cleanup.
#pragma once

#include <windows.h>

// Ctrl-C, Ctrl-Break, close, logoff and shutdown run cleanup_target, the last three with the
// shorter grace; every code returns FALSE so that the next handler, by default the one that
// ends the process, runs too.
BOOL WINAPI console_event_handler(DWORD event_code);
