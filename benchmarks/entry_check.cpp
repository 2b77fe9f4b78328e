// The payload check before extraction against the extraction itself: maps a payload file,
// then per round times check_payload_entries alone and a parent's extraction after it (the
// run's directory made and held, every file written), and deletes the tree.
// Prints one "check=MS extraction=MS entries=N" line per round.
// Usage: bench_entry_check PAYLOAD_FILE ROUNDS
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

#include "bench_record.h"
#include "cleanup/run_cleanup.h"
#include "cleanup/run_directory.h"
#include "floor_tree.h"
#include "payload/entry_check.h"
#include "payload/extraction.h"
#include "payload/payload_reader.h"
#include "support/run_state.h"

namespace {

unsigned count_entries() {
    unsigned entries = 0;
    while (read_entry_name()) {
        skip_payload_bytes(read_entry_size());
        ++entries;
    }
    return entries;
}

}  // namespace

int wmain(int argument_count, wchar_t** arguments) {
    if (argument_count != 3) {
        fprintf(stderr, "usage: bench_entry_check PAYLOAD_FILE ROUNDS\n");
        return 2;
    }
    HANDLE file = CreateFileW(arguments[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER size;
    if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size)) {
        fprintf(stderr, "bench_entry_check: cannot open the payload\n");
        return 2;
    }
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const auto* payload = static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    if (payload == nullptr) {
        return 2;
    }
    use_payload(payload, static_cast<uint64_t>(size.QuadPart));
    check_payload_header();
    const unsigned entries = count_entries();
    const int rounds = _wtoi(arguments[2]);
    for (int round = 0; round < rounds; ++round) {
        if (!make_fresh_directory(target_directory, L"entry_check")) {
            fprintf(stderr, "bench_entry_check: cannot make a directory\n");
            return 1;
        }
        // The extraction makes the target directory itself, as in a run.
        RemoveDirectoryW(target_directory);
        main_library_path[0] = 0;
        check_payload_header();
        const uint64_t started = bench_now();
        check_payload_entries();
        const uint64_t checked = bench_now();
        if (create_run_directory()) hold_run_directory(hold_purpose::mark_for_deletion);
        walk_payload(payload_walk_mode::extract_all);
        const uint64_t extracted = bench_now();
        delete_run_directory();
        printf("check=%.3f extraction=%.3f entries=%u\n", (checked - started) / 10000.0,
               (extracted - checked) / 10000.0, entries);
        fflush(stdout);
    }
    return 0;
}
