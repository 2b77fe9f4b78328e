// Extraction: entry_path and the created_directories registry; the walk over the payload, the
// writing of each entry's file from the payload in place and the creation of its directories.
#include "payload/extraction.h"

#include <windows.h>
#include <stdlib.h>
#include <wchar.h>

#include "paths/path_template.h"
#include "payload/entry_check.h"
#include "payload/payload_reader.h"
#include "support/bounded_string.h"
#include "support/code_units.h"
#include "support/fatal.h"
#include "support/profile_directory.h"
#include "support/run_state.h"

wchar_t entry_path[ENTRY_PATH_CHARS];
wchar_t* created_directories[CREATED_DIRECTORY_SLOTS];
uint32_t created_directory_count = 0;
compressed_payload_handlers compressed_payload_handling = {nullptr, nullptr, nullptr};

namespace {

constexpr wchar_t HOME_TEMPLATE[] = L"{HOME}";
// What a write that succeeds without writing anything reports.
constexpr DWORD ERROR_NO_WRITE_PROGRESS = ERROR_WRITE_FAULT;

// The file being written, so that a failure can close it before its cleanup removes it.
HANDLE open_entry_file = INVALID_HANDLE_VALUE;

// A console cleanup deletes the target directory on its own thread. Once it has begun, nothing
// more is made or written: the open file is closed so that the deletion can remove it, and the
// main thread waits for the console event to end the process.
void stop_if_cleanup_begun(HANDLE open_file) {
    if (!cleanup_has_begun()) {
        return;
    }
    if (open_file != INVALID_HANDLE_VALUE) {
        open_entry_file = INVALID_HANDLE_VALUE;
        CloseHandle(open_file);
    }
    for (;;) {
        Sleep(INFINITE);
    }
}

// A slot whose copy cannot be made stays empty; the directory then goes to the file system
// again at its next check.
void record_directory(const wchar_t* path) {
    if (created_directory_count >= CREATED_DIRECTORY_SLOTS) {
        return;
    }
    wchar_t* copy = _wcsdup(path);
    if (copy != nullptr) {
        created_directories[created_directory_count++] = copy;
    }
}

// The process token's profile directory is the folder that "{HOME}" names, had without the
// shell, whose load brings user32 and gdi32 and holds up the walk; the expansion remains for
// when the token's cannot be had.
void record_profile_directory() {
    wchar_t profile[DIRECTORY_PATH_CHARS];
    if (!get_token_profile_directory(profile, DIRECTORY_PATH_CHARS) &&
        !expand_path_template(profile, HOME_TEMPLATE, DIRECTORY_PATH_CHARS)) {
        fatal_template_error(HOME_TEMPLATE);
    }
    trim_trailing_backslashes(profile);  // as the expansion does
    record_directory(profile);
}

bool is_recorded_directory(const wchar_t* path) {
    for (uint32_t slot = 0; slot < created_directory_count; ++slot) {
        if (wcscmp(created_directories[slot], path) == 0) {
            return true;
        }
    }
    return false;
}

bool is_bare_drive(const wchar_t* path) {
    return path[0] != 0 && path[1] == COLON && path[2] == 0;
}

// Cuts the path at its last backslash after index 0; false when there is none.
bool cut_at_last_backslash(wchar_t* path) {
    size_t index = wcslen(path);
    do {
        if (index <= 1) {
            return false;
        }
        --index;
    } while (path[index] != BACKSLASH);
    path[index] = 0;
    return true;
}

// WriteFile may succeed having written less than asked: the rest is written by further calls,
// and a call that writes nothing counts as a failed write.
void write_piece(HANDLE file, const unsigned char* bytes, DWORD count) {
    while (count > 0) {
        stop_if_cleanup_begun(file);
        DWORD written = 0;
        if (!WriteFile(file, bytes, count, &written, /*overlapped*/ nullptr)) {
            fatal_system_error(MESSAGE_UNPACK_FAILED, GetLastError());
        }
        if (written == 0 || written > count) {
            fatal_system_error(MESSAGE_UNPACK_FAILED, ERROR_NO_WRITE_PROGRESS);
        }
        bytes += written;
        count -= written;
    }
}

// True when the directory is recorded, found to exist or created; `created` tells the last.
bool make_directory(const wchar_t* path, bool* created) {
    open_directory_registry();
    if (is_recorded_directory(path)) {
        return true;
    }
    if (is_bare_drive(path)) {
        return true;
    }
    stop_if_cleanup_begun(INVALID_HANDLE_VALUE);
    // A file of that name also reports ERROR_ALREADY_EXISTS; the open below it then fails.
    if (CreateDirectoryW(path, /*security attributes*/ nullptr)) {
        *created = true;
    } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
    }
    record_directory(path);
    return true;
}

// Others may open the file for writing meanwhile, not for reading or deleting it. A new file is
// made as new: replacing truncates the file after the open, even one just made, and a file
// system such as ext4 then starts writing a truncated file back at its close, which made the
// extraction of many files about half as slow again and their deletion slower still. A file
// already there is replaced, as before.
HANDLE create_entry_file() {
    const HANDLE file = CreateFileW(entry_path, GENERIC_WRITE, FILE_SHARE_WRITE, /*security attributes*/ nullptr,
                                    CREATE_NEW, /*flags and attributes*/ 0, /*template*/ nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
        return file;
    }
    return CreateFileW(entry_path, GENERIC_WRITE, FILE_SHARE_WRITE, /*security attributes*/ nullptr, CREATE_ALWAYS,
                       /*flags and attributes*/ 0, /*template*/ nullptr);
}

}  // namespace

// A child reads the first name only, and checks that one; a parent has checked every entry
// before it made the run's directory.
void walk_payload(payload_walk_mode mode) {
    if (mode == payload_walk_mode::extract_all && payload_compressed) {
        compressed_payload_handling.extract();
        return;
    }
    while (read_entry_name()) {
        require_safe_entry_name(entry_name);
        copy_wide_bounded(entry_path, target_directory, ENTRY_PATH_CHARS);
        append_wide_char_bounded(entry_path, BACKSLASH, ENTRY_PATH_CHARS);
        append_wide_bounded(entry_path, entry_name, ENTRY_PATH_CHARS);
        if (main_library_path[0] == 0) {
            copy_wide_bounded(main_library_path, entry_path, MAIN_LIBRARY_PATH_CHARS);
        }
        if (mode == payload_walk_mode::first_name_only) {
            return;
        }
        write_entry_file(read_entry_size());
    }
}

void write_entry_file(uint64_t size) {
    if (payload_compressed) {
        compressed_payload_handling.write_entry(size);
        return;
    }
    create_parent_directories(entry_path);
    stop_if_cleanup_begun(INVALID_HANDLE_VALUE);
    const HANDLE file = create_entry_file();
    if (file == INVALID_HANDLE_VALUE) {
        fatal_path_error(MESSAGE_OPEN_FOR_WRITING_FAILED, entry_path);
    }
    open_entry_file = file;
    for (uint64_t remaining = size; remaining > 0;) {
        const DWORD piece = remaining < EXTRACTION_PIECE_BYTES ? static_cast<DWORD>(remaining)
                                                               : static_cast<DWORD>(EXTRACTION_PIECE_BYTES);
        write_piece(file, take_payload_bytes(piece), piece);
        remaining -= piece;
    }
    open_entry_file = INVALID_HANDLE_VALUE;
    CloseHandle(file);  // not examined: the bytes are written, and nothing is read back
}

void stop_if_cleanup_begun() {
    stop_if_cleanup_begun(INVALID_HANDLE_VALUE);
}

void open_directory_registry() {
    if (created_directory_count == 0) {
        record_profile_directory();
    }
}

void close_open_entry_file() {
    if (open_entry_file != INVALID_HANDLE_VALUE) {
        CloseHandle(open_entry_file);
        open_entry_file = INVALID_HANDLE_VALUE;
    }
}

// Climbs from the parent towards the root until a directory is known, found or created, then
// creates the missing ones on the way back down, outermost first. A loop over one buffer rather
// than recursion: a deep name would otherwise stack one path buffer per level.
void create_parent_directories(const wchar_t* path) {
    wchar_t directory[DIRECTORY_PATH_CHARS];
    copy_wide_bounded(directory, path, DIRECTORY_PATH_CHARS);
    if (!cut_at_last_backslash(directory)) {
        return;
    }
    const size_t parent_length = wcslen(directory);
    bool exists = ensure_directory(directory);
    while (!exists && cut_at_last_backslash(directory)) {
        exists = ensure_directory(directory);
    }
    if (!exists) {
        ensure_directory(directory);  // the topmost ancestor, once more: its result shows later
    }
    // Each cut left a terminator where a backslash stood; putting them back one by one
    // descends again, each level once.
    for (size_t length = wcslen(directory); length < parent_length; length = wcslen(directory)) {
        directory[length] = BACKSLASH;
        ensure_directory(directory);
    }
}

bool ensure_directory(const wchar_t* path) {
    bool created = false;
    return make_directory(path, &created);
}

bool create_run_directory() {
    bool created = false;
    if (!make_directory(target_directory, &created)) {
        create_parent_directories(target_directory);
        make_directory(target_directory, &created);
    }
    return created;
}
