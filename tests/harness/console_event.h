// Console control events delivered to one process the way the platform delivers them.
#pragma once

#include <windows.h>

// Starts a thread in `process` at kernelbase's CtrlRoutine with the event code as its argument,
// which is how the platform runs a process's console handlers. The handle needs thread-creation
// rights. Returns false when the routine or the thread could not be had.
bool deliver_console_event(HANDLE process, DWORD event_code);
