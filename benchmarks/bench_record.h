// Timing and memory records that bench programs leave for the phase driver: "key=value"
// lines in the file named by TARVEN_BENCH_RECORD, written only when that variable is set.
#pragma once

#include <windows.h>
#include <stdint.h>

// Now, in 100 ns ticks since 1601: the clock that GetProcessTimes reports in.
uint64_t bench_now();
uint64_t bench_ticks(const FILETIME& time);

// Adds a line to the record kept in memory; bench_record_write puts them in the file.
void bench_record(const char* key, uint64_t value);
// Adds the peak and current working set and the private bytes of a process, keys prefixed.
void bench_record_memory(const char* prefix, HANDLE process);
bool bench_recording();
void bench_record_write();
// Adds the record kept in memory to the end of the file, after what another process wrote.
void bench_record_append();
