// The cached start: where the cache lies, the first start's extraction into a sibling of a
// name of its own that one rename makes the build, the hold on the build, and the removal of
// the other builds and of half-made siblings.
#include "cache/cached_run.h"

#include <windows.h>
#include <wchar.h>

#include "cache/build_check.h"
#include "cache/cache_messages.h"
#include "cache/cache_record.h"
#include "cache/cache_removal.h"
#include "child/supervision.h"
#include "cleanup/run_directory.h"
#include "paths/path_template.h"
#include "paths/random_token.h"
#include "payload/embedded_payload.h"
#include "payload/entry_check.h"
#include "payload/extraction.h"
#include "payload/payload_reader.h"
#include "support/bounded_string.h"
#include "support/code_units.h"
#include "support/decimal_text.h"
#include "support/environment.h"
#include "support/fatal.h"
#include "support/run_state.h"

namespace {

constexpr size_t CACHE_PATH_CHARS = TARGET_DIRECTORY_CHARS;
constexpr wchar_t CACHE_FOLDER[] = L"\\Tarven";
constexpr wchar_t CACHE_DIRECTORY_TEMPLATE[] = L"{CACHE_DIR}";
// A start that finds its build being removed by another build's start waits for it to go.
constexpr int BUILD_ATTEMPTS = 200;
constexpr DWORD BUSY_PAUSE_MS = 25;
// Siblings are "BUILD~" and a suffix of this start's: its process id and a random token, as
// ids repeat across Wine prefixes on one machine.
constexpr wchar_t SIBLING_MARK = L'~';
constexpr size_t UNIQUE_SUFFIX_CHARS = 2 + PROCESS_ID_TEXT_CHARS + RANDOM_TOKEN_CHARS;

constexpr DWORD HOLD_ACCESS = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// A sibling's hold may rename the directory it holds, and so also delete it.
constexpr DWORD SIBLING_HOLD_ACCESS = HOLD_ACCESS | DELETE;
constexpr DWORD HOLD_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD DIRECTORY_OPEN_FLAGS = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

wchar_t name_directory[CACHE_PATH_CHARS];   // ...\Tarven\NAME
wchar_t build_directory[CACHE_PATH_CHARS];  // ...\Tarven\NAME\BUILD
wchar_t build_name[CACHE_BUILD_CHARS + 1];
wchar_t sibling_directory[CACHE_PATH_CHARS];
wchar_t unique_suffix[UNIQUE_SUFFIX_CHARS];
HANDLE sibling_hold = INVALID_HANDLE_VALUE;
// Never closed: the build stays held until the process ends.
HANDLE build_hold = INVALID_HANDLE_VALUE;

// The record's rename request: the fixed part and the longest full path after it.
alignas(FILE_RENAME_INFO) unsigned char rename_request[sizeof(FILE_RENAME_INFO) + CACHE_PATH_CHARS * sizeof(wchar_t)];

const unsigned char* find_cache_record(size_t* name_length) {
    if (embedded_payload_length < CACHE_RECORD_BYTES) {
        return nullptr;
    }
    const unsigned char* record = embedded_payload_data + embedded_payload_length - CACHE_RECORD_BYTES;
    return read_cache_record(record, name_length) ? record : nullptr;
}

void append_ascii(wchar_t* destination, const unsigned char* text, size_t length, size_t capacity) {
    for (size_t i = 0; i < length; ++i) {
        append_wide_char_bounded(destination, static_cast<wchar_t>(text[i]), capacity);
    }
}

// %LOCALAPPDATA%, or the shell's folder of that name where the variable is missing.
void find_cache_root(wchar_t* root) {
    const wchar_t* variable = get_env_narrow("LOCALAPPDATA");
    root[0] = 0;
    if (variable != nullptr) {
        copy_wide_bounded(root, variable, CACHE_PATH_CHARS);
        trim_trailing_backslashes(root);
    } else if (!expand_path_template(root, CACHE_DIRECTORY_TEMPLATE, CACHE_PATH_CHARS)) {
        fatal_error(MESSAGE_NO_CACHE_LOCATION);
    }
    wchar_t full_path[CACHE_PATH_CHARS];
    const DWORD length = GetFullPathNameW(root, CACHE_PATH_CHARS, full_path, nullptr);
    if (root[0] == 0 || length == 0 || length >= CACHE_PATH_CHARS) {
        fatal_error(MESSAGE_NO_CACHE_LOCATION);
    }
    copy_wide_bounded(root, full_path, CACHE_PATH_CHARS);
    trim_trailing_backslashes(root);
}

bool is_plain_directory(const wchar_t* path) {
    directory_identity identity;
    return read_plain_directory_identity(path, &identity);
}

// Creates the directory or finds it; it must be a plain directory, as the cache's removals
// work below it and nothing of them may reach through a link elsewhere.
void make_cache_directory(const wchar_t* path) {
    if (!CreateDirectoryW(path, /*security attributes*/ nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        fatal_path_error(MESSAGE_CACHE_NOT_CREATED, path);
    }
    if (!is_plain_directory(path)) {
        fatal_path_error(MESSAGE_CACHE_NOT_CREATED, path);
    }
}

// NAME as a plain directory, made with Tarven above it where it is missing: a start that finds
// it asks the file system once.
void locate_build(const unsigned char* record, size_t name_length) {
    wchar_t tarven_directory[CACHE_PATH_CHARS];
    find_cache_root(tarven_directory);
    append_wide_bounded(tarven_directory, CACHE_FOLDER, CACHE_PATH_CHARS);
    copy_wide_bounded(name_directory, tarven_directory, CACHE_PATH_CHARS);
    append_wide_char_bounded(name_directory, BACKSLASH, CACHE_PATH_CHARS);
    append_ascii(name_directory, record + CACHE_RECORD_NAME_OFFSET, name_length, CACHE_PATH_CHARS);
    if (!is_plain_directory(name_directory)) {
        make_cache_directory(tarven_directory);
        make_cache_directory(name_directory);
    }
    build_name[0] = 0;
    append_ascii(build_name, record + CACHE_RECORD_BUILD_OFFSET, CACHE_BUILD_CHARS, CACHE_BUILD_CHARS + 1);
    copy_wide_bounded(build_directory, name_directory, CACHE_PATH_CHARS);
    append_wide_char_bounded(build_directory, BACKSLASH, CACHE_PATH_CHARS);
    append_wide_bounded(build_directory, build_name, CACHE_PATH_CHARS);
}

void make_unique_suffix() {
    char process_id[PROCESS_ID_TEXT_CHARS];
    format_decimal(process_id, sizeof process_id, GetCurrentProcessId());
    wchar_t token[RANDOM_TOKEN_CHARS];
    random_token(token);
    unique_suffix[0] = SIBLING_MARK;
    unique_suffix[1] = 0;
    widen_append_bounded(unique_suffix, process_id, UNIQUE_SUFFIX_CHARS);
    append_wide_char_bounded(unique_suffix, L'_', UNIQUE_SUFFIX_CHARS);
    append_wide_bounded(unique_suffix, token, UNIQUE_SUFFIX_CHARS);
}

// Holds the build as it is. False, with the system's error, when it cannot be opened.
bool hold_build() {
    const HANDLE hold = CreateFileW(build_directory, HOLD_ACCESS, HOLD_SHARING, /*security attributes*/ nullptr,
                                    OPEN_EXISTING, DIRECTORY_OPEN_FLAGS, /*template*/ nullptr);
    if (hold == INVALID_HANDLE_VALUE) {
        return false;
    }
    directory_identity identity;
    if (!identity_of_plain_directory(hold, &identity)) {
        fatal_path_error(MESSAGE_CACHE_ENTRY_BLOCKED, build_directory);
    }
    build_hold = hold;
    return true;
}

void remove_own_sibling() {
    if (sibling_hold != INVALID_HANDLE_VALUE) {
        const HANDLE claim = sibling_hold;
        sibling_hold = INVALID_HANDLE_VALUE;
        remove_claimed_directory(claim);
    }
}

// Makes a new sibling and holds it; tries fresh names while one is taken or claimed by another
// start's removal between its creation and the hold.
void make_sibling() {
    for (int attempt = 0;; ++attempt) {
        make_unique_suffix();
        copy_wide_bounded(sibling_directory, build_directory, CACHE_PATH_CHARS);
        append_wide_bounded(sibling_directory, unique_suffix, CACHE_PATH_CHARS);
        if (!CreateDirectoryW(sibling_directory, /*security attributes*/ nullptr)) {
            if (GetLastError() != ERROR_ALREADY_EXISTS || attempt >= BUILD_ATTEMPTS) {
                fatal_path_error(MESSAGE_CACHE_NOT_CREATED, sibling_directory);
            }
            continue;
        }
        sibling_hold = CreateFileW(sibling_directory, SIBLING_HOLD_ACCESS, HOLD_SHARING,
                                   /*security attributes*/ nullptr, OPEN_EXISTING, DIRECTORY_OPEN_FLAGS,
                                   /*template*/ nullptr);
        if (sibling_hold != INVALID_HANDLE_VALUE) {
            return;
        }
        if (attempt >= BUILD_ATTEMPTS) {
            fatal_path_error(MESSAGE_CACHE_NOT_CREATED, sibling_directory);
        }
    }
}

// Renames the held sibling to the build in one step, never over an existing one. False when
// another start's build is there first.
bool rename_sibling_to_build() {
    FILE_RENAME_INFO* request = reinterpret_cast<FILE_RENAME_INFO*>(rename_request);
    const size_t path_bytes = wcslen(build_directory) * sizeof(wchar_t);
    request->ReplaceIfExists = FALSE;
    request->RootDirectory = nullptr;
    request->FileNameLength = static_cast<DWORD>(path_bytes);
    copy_wide_bounded(request->FileName, build_directory, CACHE_PATH_CHARS);
    if (SetFileInformationByHandle(sibling_hold, FileRenameInfo, request, sizeof(FILE_RENAME_INFO) + path_bytes)) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
        return false;
    }
    fatal_system_error(MESSAGE_UNPACK_FAILED, error);
}

// The first start of a build: the whole payload into a sibling, then the rename. True when this
// start made the build, which it then holds; false when another start did, and this one's
// sibling is gone again.
bool extract_build() {
    make_sibling();
    copy_wide_bounded(target_directory, sibling_directory, TARGET_DIRECTORY_CHARS);
    set_failure_cleanup(remove_own_sibling);
    main_library_path[0] = 0;
    return_to_first_entry();
    walk_payload(payload_walk_mode::extract_all);
    set_failure_cleanup(nullptr);
    copy_wide_bounded(target_directory, build_directory, TARGET_DIRECTORY_CHARS);
    if (rename_sibling_to_build()) {
        build_hold = sibling_hold;
        sibling_hold = INVALID_HANDLE_VALUE;
        return true;
    }
    remove_own_sibling();
    return false;
}

// The build this start has just written whole: only the library's path is made again, as the
// walk made it in the sibling.
void point_at_built_library() {
    return_to_first_entry();
    read_entry_name();
    copy_wide_bounded(main_library_path, build_directory, MAIN_LIBRARY_PATH_CHARS);
    append_wide_char_bounded(main_library_path, BACKSLASH, MAIN_LIBRARY_PATH_CHARS);
    append_wide_bounded(main_library_path, entry_name, MAIN_LIBRARY_PATH_CHARS);
}

// The build this start runs: held, and whole. A start that finds it missing extracts it; one
// that finds it being removed by another build's start waits until it has gone.
void take_build() {
    for (int attempt = 0; attempt < BUILD_ATTEMPTS; ++attempt) {
        if (hold_build()) {
            copy_wide_bounded(target_directory, build_directory, TARGET_DIRECTORY_CHARS);
            check_build_files(unique_suffix);
            return;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            if (extract_build()) {
                point_at_built_library();
                return;
            }
        } else if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) {
            Sleep(BUSY_PAUSE_MS);
        } else {
            fatal_path_error(MESSAGE_BUILD_NOT_TAKEN, build_directory);
        }
    }
    fatal_path_error(MESSAGE_BUILD_NOT_TAKEN, build_directory);
}

}  // namespace

void prepare_cached_build() {
    size_t name_length = 0;
    const unsigned char* record = find_cache_record(&name_length);
    if (record == nullptr) {
        fatal_error(MESSAGE_NO_CACHE_RECORD);
    }
    use_payload(embedded_payload_data, embedded_payload_length - CACHE_RECORD_BYTES);
    check_payload_header();
    locate_build(record, name_length);
    // A payload that a walk would stop in makes nothing, not even a sibling.
    copy_wide_bounded(target_directory, build_directory, TARGET_DIRECTORY_CHARS);
    check_payload_entries();
    make_unique_suffix();
    take_build();
    remove_unused_directories(name_directory, build_name);  // best effort: what stays goes at a later start
    publish_child_environment();
}
