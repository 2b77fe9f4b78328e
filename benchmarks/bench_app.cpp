// The bench application library: run_code returns 0 at once. When TARVEN_BENCH_RECORD is set
// it first records the time, this child's creation time, both processes' memory and a handle
// to this process for the phase driver (TARVEN_BENCH_DRIVER), which reads its exit time later.
// Built a second time with BENCH_APP_ALONE, without the dependency, as the one library of a tree.
#include <windows.h>
#include <stdlib.h>

#include "bench_record.h"

#ifndef BENCH_APP_ALONE
extern "C" __declspec(dllimport) int bench_dependency_result();
#endif

namespace {

#ifdef BENCH_APP_ALONE
int bench_dependency_result() { return 0; }
#endif

DWORD process_id_from(const wchar_t* name) {
    wchar_t text[32];
    const DWORD length = GetEnvironmentVariableW(name, text, 32);
    return length > 0 && length < 32 ? static_cast<DWORD>(wcstoul(text, nullptr, 10)) : 0;
}

void record_run() {
    const uint64_t entered = bench_now();
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    bench_record("child_created", bench_ticks(created));
    bench_record("run_code_entered", entered);
    bench_record_memory("child", GetCurrentProcess());
    HANDLE parent = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                                process_id_from(L"TARVEN_ONEFILE_PARENT"));
    if (parent != nullptr) {
        bench_record_memory("parent", parent);
        CloseHandle(parent);
    }
    HANDLE driver = OpenProcess(PROCESS_DUP_HANDLE, FALSE, process_id_from(L"TARVEN_BENCH_DRIVER"));
    if (driver != nullptr) {
        HANDLE in_driver = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), driver, &in_driver,
                            PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, 0)) {
            bench_record("child_handle", reinterpret_cast<uintptr_t>(in_driver));
        }
        CloseHandle(driver);
    }
    bench_record_append();  // after the launcher's own steps, where a traced launcher records them
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t*) {
    if (bench_recording()) {
        record_run();
    }
    return bench_dependency_result();
}
