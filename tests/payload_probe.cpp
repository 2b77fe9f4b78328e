// Probe for the payload reader and the extraction: runs a list of steps over payload files in
// one process, so that tests watch its output, its exit and what it leaves on disk.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cleanup/run_cleanup.h"
#include "cleanup/run_directory.h"
#include "harness/probe_protocol.h"
#include "payload/entry_check.h"
#include "payload/extraction.h"
#include "payload/payload_reader.h"
#include "support/bounded_string.h"
#include "support/fatal.h"
#include "support/run_state.h"

namespace {

constexpr uint64_t PRINTED_CONTENT_BYTES = 64;
constexpr UINT CLEANED_UP_EXIT_CODE = 99;

unsigned long long cursor_offset() {
    return static_cast<unsigned long long>(payload_cursor - payload_data);
}

// Maps the file and hands it to the reader where it lies, as the launcher reads its own image.
void map_payload(const std::wstring& path) {
    static const unsigned char no_bytes[1] = {0};
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER size = {};
    if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size)) {
        printf("probe: cannot open %s\n", utf8_of(path.c_str()).c_str());
        exit(USAGE_EXIT_CODE);
    }
    if (size.QuadPart == 0) {
        use_payload(no_bytes, 0);
        return;
    }
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const void* view = mapping == nullptr ? nullptr : MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) {
        printf("probe: cannot map %s\n", utf8_of(path.c_str()).c_str());
        exit(USAGE_EXIT_CODE);
    }
    use_payload(static_cast<const unsigned char*>(view), static_cast<uint64_t>(size.QuadPart));
}

// Reads every entry with the reader's own calls, content in chunks as the extraction takes it.
void read_all() {
    check_payload_header();
    printf("header cursor=%llu\n", cursor_offset());
    while (read_entry_name()) {
        printf("name=%s units=%zu cursor=%llu\n", utf8_of(entry_name).c_str(),
               wcslen(entry_name), cursor_offset());
        const uint64_t size = read_entry_size();
        printf("size=%llu cursor=%llu\n", static_cast<unsigned long long>(size), cursor_offset());
        std::vector<unsigned char> chunk(EXTRACTION_PIECE_BYTES);
        std::string shown;
        for (uint64_t remaining = size; remaining > 0;) {
            const uint64_t count = remaining < chunk.size() ? remaining : chunk.size();
            read_payload_bytes(chunk.data(), count);
            for (uint64_t i = 0; i < count && shown.size() < 2 * PRINTED_CONTENT_BYTES; ++i) {
                char hex[3];
                snprintf(hex, sizeof hex, "%02x", chunk[i]);
                shown += hex;
            }
            remaining -= count;
        }
        printf("content=%s cursor=%llu\n", shown.c_str(), cursor_offset());
    }
    printf("end cursor=%llu\n", cursor_offset());
}

void walk(payload_walk_mode mode) {
    check_payload_header();
    raise_flag(cleanup_armed);
    // As the run sequence does it: a parent checks every entry, then makes and holds the
    // run's directory before it writes.
    if (mode == payload_walk_mode::extract_all) {
        check_payload_entries();
        if (create_run_directory()) hold_run_directory(hold_purpose::mark_for_deletion);
    }
    walk_payload(mode);
    printf("walked cursor=%llu main_library_path=%s\n", cursor_offset(),
           utf8_of(main_library_path).c_str());
}

void print_registry() {
    printf("registry count=%u\n", created_directory_count);
    for (uint32_t slot = 0; slot < created_directory_count; ++slot) {
        printf("slot %u=%s\n", slot,
               created_directories[slot] != nullptr ? utf8_of(created_directories[slot]).c_str() : "(empty)");
    }
}

// Fills the registry to its last slot with spellings of one existing directory, "D", "D\.",
// "D\.\." and so on: paths are recorded as asked for, so each takes a slot of its own.
void fill_registry(const std::wstring& directory) {
    for (std::wstring path = directory; created_directory_count < CREATED_DIRECTORY_SLOTS; path += L"\\.") {
        if (!ensure_directory(path.c_str())) {
            printf("probe: cannot fill with %s\n", utf8_of(path.c_str()).c_str());
            exit(USAGE_EXIT_CODE);
        }
    }
}

// Plays the console handler's thread and the platform after it: once the path exists, it runs
// the real cleanup, tells whether the target directory survived it, and ends the process.
DWORD WINAPI clean_up_once_present(void* path) {
    constexpr ULONGLONG APPEARANCE_LIMIT_MS = 60000;
    const ULONGLONG deadline = GetTickCount64() + APPEARANCE_LIMIT_MS;
    while (GetFileAttributesW(static_cast<const wchar_t*>(path)) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount64() >= deadline) {
            printf("probe: %s did not appear within %llu ms\n", utf8_of(static_cast<const wchar_t*>(path)).c_str(),
                   APPEARANCE_LIMIT_MS);
            ExitProcess(USAGE_EXIT_CODE);
        }
        Sleep(1);
    }
    cleanup_target();
    const bool remains = GetFileAttributesW(target_directory) != INVALID_FILE_ATTRIBUTES;
    printf("cleaned up, target remains=%s\n", remains ? "true" : "false");
    ExitProcess(CLEANED_UP_EXIT_CODE);
}

}  // namespace

// payload_probe TARGET STEP...; steps run in order, each printing what it saw:
//   read:FILE  parent:FILE  child:FILE  registry  count  ensure:PATH  fill:DIRECTORY
//   delete:FILE  rmdir:DIR  cleanup-when:PATH  failure-cleanup  hold-profile  fill-profile
int wmain(int argc, wchar_t** argv) {
    use_binary_output();
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 3) return USAGE_EXIT_CODE;
    copy_wide_bounded(target_directory, argv[1], TARGET_DIRECTORY_CHARS);
    for (int i = 2; i < argc; ++i) {
        const std::wstring step = argv[i];
        const size_t colon = step.find(L':');
        const std::wstring verb = step.substr(0, colon);
        const std::wstring operand = colon == std::wstring::npos ? L"" : step.substr(colon + 1);
        if (verb == L"read") {
            map_payload(operand);
            read_all();
        } else if (verb == L"parent" || verb == L"child") {
            map_payload(operand);
            walk(verb == L"parent" ? payload_walk_mode::extract_all : payload_walk_mode::first_name_only);
        } else if (verb == L"registry") {
            print_registry();
        } else if (verb == L"hold-profile") {
            hold_profile_slot();
        } else if (verb == L"fill-profile") {
            fill_profile_slot();
        } else if (verb == L"count") {
            printf("registry count=%u\n", created_directory_count);
        } else if (verb == L"ensure") {
            const bool exists = ensure_directory(operand.c_str());
            printf("ensure %s=%s\n", utf8_of(operand.c_str()).c_str(), exists ? "true" : "false");
        } else if (verb == L"fill") {
            fill_registry(operand);
        } else if (verb == L"delete") {
            printf("delete=%s\n", DeleteFileW(operand.c_str()) ? "true" : "false");
        } else if (verb == L"rmdir") {
            printf("rmdir=%s\n", RemoveDirectoryW(operand.c_str()) ? "true" : "false");
        } else if (verb == L"failure-cleanup") {
            set_failure_cleanup(remove_unfinished_run);  // as the run sequence sets it for the walk
        } else if (verb == L"cleanup-when") {
            static std::wstring watched;
            watched = operand;
            CloseHandle(CreateThread(nullptr, 0, clean_up_once_present, watched.data(), 0, nullptr));
        } else {
            printf("probe: unknown step %s\n", utf8_of(step.c_str()).c_str());
            return USAGE_EXIT_CODE;
        }
    }
    return 0;
}
