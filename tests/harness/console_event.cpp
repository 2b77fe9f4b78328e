// Console event delivery through the platform's own control routine.
#include "harness/console_event.h"

#include "cleanup/session_window.h"

HWND session_window_of(DWORD process_id) {
    for (HWND window = FindWindowExW(nullptr, nullptr, SESSION_WINDOW_CLASS, nullptr); window != nullptr;
         window = FindWindowExW(nullptr, window, SESSION_WINDOW_CLASS, nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == process_id) return window;
    }
    return nullptr;
}

bool deliver_console_event(HANDLE process, DWORD event_code) {
    // System libraries sit at the same address in every process, so our copy's address of the
    // routine is the target's too.
    HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
    FARPROC routine = kernelbase != nullptr ? GetProcAddress(kernelbase, "CtrlRoutine") : nullptr;
    if (routine == nullptr) {
        return false;
    }
    HANDLE thread = CreateRemoteThread(process, /*attributes*/ nullptr, /*stack*/ 0,
                                       reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(routine)),
                                       reinterpret_cast<void*>(static_cast<ULONG_PTR>(event_code)),
                                       /*flags*/ 0, /*thread id*/ nullptr);
    if (thread == nullptr) {
        return false;
    }
    CloseHandle(thread);
    return true;
}
