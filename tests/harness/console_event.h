// Console control events delivered to one process the way the platform delivers them.
#pragma once

#include <windows.h>

// Starts a thread in `process` at kernelbase's CtrlRoutine with the event code as its argument,
// which is how the platform runs a process's console handlers. The handle needs thread-creation
// rights. Returns false when the routine or the thread could not be had.
bool deliver_console_event(HANDLE process, DWORD event_code);

// The launcher's hidden session window, a top-level window of its class owned by the process;
// null while there is none. Once it exists, the launcher's thread for it has loaded user32.
HWND session_window_of(DWORD process_id);
