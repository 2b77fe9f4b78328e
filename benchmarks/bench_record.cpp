// The record buffer of bench_record.h and its single write at the end.
#include "bench_record.h"

#include <psapi.h>
#include <stdio.h>
#include <string.h>

namespace {

// Steps are recorded from more than one thread.
SRWLOCK record_lock = SRWLOCK_INIT;
// Shared by the threads that record and changed only under record_lock; record_length stays below
// 4096, which leaves room for the terminator.
char record_text[4096];
size_t record_length = 0;

}  // namespace

uint64_t bench_ticks(const FILETIME& time) {
    // The high half must be widened before the shift: high 1 and low 5 give 4294967301.
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

uint64_t bench_now() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return bench_ticks(now);
}

bool bench_recording() {
    return GetEnvironmentVariableW(L"TARVEN_BENCH_RECORD", nullptr, 0) != 0;
}

void bench_record(const char* key, uint64_t value) {
    AcquireSRWLockExclusive(&record_lock);
    const int length = snprintf(record_text + record_length, sizeof record_text - record_length,
                                "%s=%llu\n", key, static_cast<unsigned long long>(value));
    // snprintf returns the length the whole line needs, even when it cut it. At 4090, a
    // 10-character line would reach 4100, so record_length stays and the next line overwrites the
    // cut text.
    if (length > 0 && record_length + length < sizeof record_text) {
        record_length += length;
    }
    ReleaseSRWLockExclusive(&record_lock);
}

void bench_record_memory(const char* prefix, HANDLE process) {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    // The size tells the call that the extended structure is passed, which is what fills
    // PrivateUsage.
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                 sizeof counters)) {
        return;
    }
    char key[64];
    snprintf(key, sizeof key, "%s_peak_working_set", prefix);
    bench_record(key, counters.PeakWorkingSetSize);
    snprintf(key, sizeof key, "%s_working_set", prefix);
    bench_record(key, counters.WorkingSetSize);
    snprintf(key, sizeof key, "%s_private", prefix);
    bench_record(key, counters.PrivateUsage);
}

namespace {

void write_record_file(DWORD disposition, DWORD access) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"TARVEN_BENCH_RECORD", path, MAX_PATH);
    // A result of MAX_PATH or more is the size needed, and path then holds no usable name.
    if (length == 0 || length >= MAX_PATH) {
        return;
    }
    HANDLE file = CreateFileW(path, access, 0, nullptr, disposition, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    WriteFile(file, record_text, static_cast<DWORD>(record_length), &written, nullptr);
    CloseHandle(file);
}

}  // namespace

void bench_record_write() { write_record_file(CREATE_ALWAYS, GENERIC_WRITE); }

// Append access without general write access puts the data at the file's end with no seek;
// OPEN_ALWAYS creates a file that is not there yet.
void bench_record_append() { write_record_file(OPEN_ALWAYS, FILE_APPEND_DATA); }
