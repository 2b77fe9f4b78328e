// Console event delivery through the platform's own control routine.
#include "harness/console_event.h"

#include <cstdio>

#include "harness/test_time.h"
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

namespace {

// Wine creates a thread in another process through that process itself and waits for it to
// answer, without limit: a process that never answers would hold the test for good.
constexpr DWORD DELIVERY_LIMIT_MS = 20000;

// One delivery, shared by the caller and the thread that makes it; the last of the two frees it.
struct delivery {
    HANDLE process = nullptr;
    DWORD event_code = 0;
    LPTHREAD_START_ROUTINE routine = nullptr;
    volatile LONG references = 2;
    bool delivered = false;
    DWORD error = 0;
    void release() {
        if (InterlockedDecrement(&references) == 0) {
            CloseHandle(process);
            delete this;
        }
    }
};

DWORD WINAPI deliver(void* context) {
    auto* request = static_cast<delivery*>(context);
    HANDLE thread = CreateRemoteThread(request->process, /*attributes*/ nullptr, /*stack*/ 0, request->routine,
                                       reinterpret_cast<void*>(static_cast<ULONG_PTR>(request->event_code)),
                                       /*flags*/ 0, /*thread id*/ nullptr);
    request->error = thread == nullptr ? GetLastError() : 0;
    request->delivered = thread != nullptr;
    if (thread != nullptr) CloseHandle(thread);
    request->release();
    return 0;
}

}  // namespace

bool deliver_console_event(HANDLE process, DWORD event_code) {
    // System libraries sit at the same address in every process, so our copy's address of the
    // routine is the target's too.
    HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
    FARPROC routine = kernelbase != nullptr ? GetProcAddress(kernelbase, "CtrlRoutine") : nullptr;
    if (routine == nullptr) {
        return false;
    }
    auto* request = new delivery;
    request->event_code = event_code;
    request->routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(routine));
    if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &request->process, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        delete request;
        return false;
    }
    HANDLE deliverer = CreateThread(nullptr, 0, deliver, request, 0, nullptr);
    if (deliverer == nullptr) {
        request->references = 1;
        request->release();
        return false;
    }
    const DWORD limit_ms = within_test_budget(DELIVERY_LIMIT_MS);
    const bool returned = WaitForSingleObject(deliverer, limit_ms) == WAIT_OBJECT_0;
    CloseHandle(deliverer);
    bool delivered = false;
    if (!returned) {
        std::printf("note: process %lu took no thread for console event %lu within %lu ms (it never answered "
                    "the thread's creation); the event counts as not delivered\n",
                    GetProcessId(process), event_code, limit_ms);
        std::fflush(stdout);
    } else {
        delivered = request->delivered;
        if (!delivered) {
            std::printf("note: no thread for console event %lu in process %lu: error %lu\n", event_code,
                        GetProcessId(process), request->error);
        }
    }
    request->release();
    return delivered;
}
