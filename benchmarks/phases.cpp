// Phase driver: runs a program again and again and prints one line per run with the times of
// its start and end (from the process record), the keys the program's record file held, and,
// where the record names a handle to a child, that child's exit time.
// Usage: bench_phases RUNS WARMUP PROGRAM
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench_record.h"

namespace {

bool run_once(const wchar_t* program, const wchar_t* record_path, bool print) {
    DeleteFileW(record_path);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    wchar_t command_line[MAX_PATH + 3];
    _snwprintf(command_line, MAX_PATH + 3, L"\"%ls\"", program);
    uint64_t launched = 0;
    // Wine under load now and then refuses a start with ERROR_INTERNAL_ERROR; a later try succeeds.
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        launched = bench_now();
        started = CreateProcessW(program, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR) break;
        if (!started) Sleep(200);
    }
    if (!started) {
        fprintf(stderr, "bench_phases: cannot start the program (%lu)\n", GetLastError());
        return false;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    const uint64_t waited = bench_now();
    FILETIME created, exited, kernel, user;
    GetProcessTimes(process.hProcess, &created, &exited, &kernel, &user);
    DWORD exit_code = 0;
    GetExitCodeProcess(process.hProcess, &exit_code);
    CloseHandle(process.hProcess);
    if (!print) {
        return true;
    }
    printf("launched=%llu started=%llu ended=%llu waited=%llu exit_code=%lu",
           static_cast<unsigned long long>(launched), static_cast<unsigned long long>(bench_ticks(created)),
           static_cast<unsigned long long>(bench_ticks(exited)), static_cast<unsigned long long>(waited), exit_code);
    FILE* record = _wfopen(record_path, L"r");
    char line[256];
    while (record != nullptr && fgets(line, sizeof line, record) != nullptr) {
        line[strcspn(line, "\r\n")] = 0;
        printf(" %s", line);
        if (strncmp(line, "child_handle=", 13) == 0) {
            HANDLE child = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoull(line + 13, nullptr, 10)));
            WaitForSingleObject(child, INFINITE);
            if (GetProcessTimes(child, &created, &exited, &kernel, &user)) {
                printf(" child_exited=%llu", static_cast<unsigned long long>(bench_ticks(exited)));
            }
            CloseHandle(child);
        }
    }
    if (record != nullptr) {
        fclose(record);
    }
    printf("\n");
    fflush(stdout);
    return true;
}

}  // namespace

int wmain(int argument_count, wchar_t** arguments) {
    if (argument_count != 4) {
        fprintf(stderr, "usage: bench_phases RUNS WARMUP PROGRAM\n");
        return 2;
    }
    const int runs = _wtoi(arguments[1]);
    const int warmup = _wtoi(arguments[2]);
    wchar_t record_path[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, record_path);
    if (length == 0 || length + 32 > MAX_PATH) {
        return 2;
    }
    _snwprintf(record_path + length, MAX_PATH + 1 - length, L"bench_record_%lu.txt", GetCurrentProcessId());
    SetEnvironmentVariableW(L"TARVEN_BENCH_RECORD", record_path);
    wchar_t driver_id[32];
    _snwprintf(driver_id, 32, L"%lu", GetCurrentProcessId());
    SetEnvironmentVariableW(L"TARVEN_BENCH_DRIVER", driver_id);
    for (int run = 0; run < warmup + runs; ++run) {
        if (!run_once(arguments[3], record_path, run >= warmup)) {
            return 1;
        }
    }
    DeleteFileW(record_path);
    return 0;
}
