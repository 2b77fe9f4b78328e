// Deletion benchmark: writes the same tree from a payload file again and again and times two
// ways of deleting it: the plain recursive walk by paths, and the launcher's own
// delete_run_directory. Prints one "method=milliseconds" line per round and method.
// Usage: bench_deletion PAYLOAD_FILE ROUNDS
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

#include "bench_record.h"
#include "cleanup/run_cleanup.h"
#include "cleanup/run_directory.h"
#include "floor_tree.h"
#include "support/run_state.h"

namespace {

void delete_with_launcher(const wchar_t* root) {
    wcscpy(target_directory, root);
    hold_run_directory(hold_purpose::mark_for_deletion);  // the tree stands for one that the run made
    delete_run_directory();
}

}  // namespace

int wmain(int argument_count, wchar_t** arguments) {
    if (argument_count != 3) {
        fprintf(stderr, "usage: bench_deletion PAYLOAD_FILE ROUNDS\n");
        return 2;
    }
    HANDLE file = CreateFileW(arguments[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER size;
    if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size)) {
        fprintf(stderr, "bench_deletion: cannot open the payload\n");
        return 2;
    }
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const auto* payload = static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    if (payload == nullptr) {
        return 2;
    }
    struct method {
        const char* name;
        void (*remove)(const wchar_t*);
    };
    const method methods[] = {{"plain", delete_tree_plain},
                              {"launcher", delete_with_launcher}};
    const int rounds = _wtoi(arguments[2]);
    for (int round = 0; round < rounds; ++round) {
        for (const method& each : methods) {
            wchar_t root[FLOOR_PATH_CHARS];
            if (!make_fresh_directory(root, L"deletion") ||
                !write_payload_tree(payload, static_cast<uint64_t>(size.QuadPart), root)) {
                fprintf(stderr, "bench_deletion: cannot write the tree\n");
                return 1;
            }
            const uint64_t started = bench_now();
            each.remove(root);
            const uint64_t ended = bench_now();
            const bool gone = GetFileAttributesW(root) == INVALID_FILE_ATTRIBUTES;
            printf("%s=%.3f%s\n", each.name, (ended - started) / 10000.0, gone ? "" : " left");
            fflush(stdout);
        }
    }
    return 0;
}
