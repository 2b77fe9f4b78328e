// The session window's thread: user32 loaded there from System32 alone, a hidden window of a
// class of its own, and its answer to the session's end, which ends the run before it would
// return, since the system may end the process as soon as it has.
#include "cleanup/session_window.h"

#include <windows.h>

#include "cleanup/console_events.h"
#include "cleanup/run_cleanup.h"
#include "support/shell_functions.h"

namespace {

using register_class_function = ATOM(WINAPI*)(const WNDCLASSW*);
using create_window_function = HWND(WINAPI*)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU,
                                             HINSTANCE, LPVOID);
using get_message_function = BOOL(WINAPI*)(LPMSG, HWND, UINT, UINT);
using dispatch_message_function = LRESULT(WINAPI*)(const MSG*);
using default_window_procedure = LRESULT(WINAPI*)(HWND, UINT, WPARAM, LPARAM);

default_window_procedure default_procedure = nullptr;

LRESULT CALLBACK session_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_ENDSESSION:
            // The session really ends only when wparam is TRUE; otherwise it goes on, and so
            // does the run.
            if (wparam) {
                end_run_for_event(SESSION_END_CHILD_GRACE_MS);
            }
            return 0;
        default:
            return default_procedure(window, message, wparam, lparam);
    }
}

// user32 is loaded on this thread only, from System32 alone, the first time one is asked for.
template <typename function>
function user32_function(const char* name) {
    return reinterpret_cast<function>(find_system_function(L"user32.dll", name));
}

// Not a message-only window: only top-level windows hear of the session's end.
DWORD WINAPI session_window_thread(void*) {
    const auto register_class = user32_function<register_class_function>("RegisterClassW");
    const auto create_window = user32_function<create_window_function>("CreateWindowExW");
    const auto get_message = user32_function<get_message_function>("GetMessageW");
    const auto dispatch_message = user32_function<dispatch_message_function>("DispatchMessageW");
    default_procedure = user32_function<default_window_procedure>("DefWindowProcW");
    if (register_class == nullptr || create_window == nullptr || get_message == nullptr ||
        dispatch_message == nullptr || default_procedure == nullptr) {
        return 0;
    }
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = session_window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = SESSION_WINDOW_CLASS;
    if (register_class(&window_class) == 0) {
        return 0;
    }
    // Never shown: no WS_VISIBLE, no ShowWindow.
    HWND window = create_window(/*extended style*/ 0, SESSION_WINDOW_CLASS, /*title*/ L"", WS_OVERLAPPED,
                                /*x, y, width, height*/ 0, 0, 0, 0, /*parent*/ nullptr, /*menu*/ nullptr,
                                window_class.hInstance, /*parameter*/ nullptr);
    if (window == nullptr) {
        return 0;
    }
    MSG message;
    while (get_message(&message, /*window*/ nullptr, 0, 0) > 0) {
        dispatch_message(&message);
    }
    return 0;
}

}  // namespace

void start_session_window() {
    // The default stack: a session's end runs the cleanup on this thread.
    HANDLE thread = CreateThread(/*security attributes*/ nullptr, /*stack*/ 0, session_window_thread,
                                 /*parameter*/ nullptr, /*flags*/ 0, /*thread id*/ nullptr);
    if (thread != nullptr) {
        CloseHandle(thread);
    }
}

void run_session_window() {
    session_window_thread(nullptr);
}
