// Extraction: entry_path and the created_directories registry; the walk over the payload, on
// several threads for a large one, the writing of each entry's file from the payload in place
// and the creation of its directories.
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

// A payload of at least this many bytes is written by several threads, each taking the next
// entry in turn: while one waits for a file's creation, another's bytes go to the disk. Below
// it the threads' start would cost more than they save.
constexpr uint64_t PARALLEL_EXTRACTION_BYTES = 4 * 1024 * 1024;
// Under Wine four threads wrote a 200 MiB tree of 1,000 files in half the time of one, and
// eight no faster than four.
constexpr DWORD MAX_EXTRACTION_THREADS = 4;
// Reserved, not committed: a thread's frames need a few path buffers; given, so that a large
// stack asked for the application is not reserved once more for each of these threads.
constexpr SIZE_T EXTRACTION_THREAD_STACK_BYTES = 256 * 1024;

// The payload's cursor, the entry name buffer and the directory registry are the walk's: one
// thread at a time takes the next entry and makes its directories.
SRWLOCK walk_lock = SRWLOCK_INIT;
bool walk_ended = false;  // the end marker read: nothing lies after it

// The first failure of any extraction thread: the path, and the write's error code, none for a
// failed open. The thread that raised the flag writes them first; the main thread reports them
// once no other extraction thread runs, so no file is open when the failure cleanup runs.
shared_flag extraction_failed;
wchar_t failure_path[ENTRY_PATH_CHARS];
DWORD failure_write_error = 0;

// A console cleanup deletes the target directory on its own thread. Once it has begun, nothing
// more is made or written, and the main thread waits for the console event to end the process.
bool extraction_stopped() {
    return cleanup_has_begun() || flag_is_raised(extraction_failed);
}

void record_failure(const wchar_t* path, DWORD write_error) {
    if (!raise_flag_first(extraction_failed)) {
        return;
    }
    copy_wide_bounded(failure_path, path, ENTRY_PATH_CHARS);
    failure_write_error = write_error;
}

[[noreturn]] void report_failure() {
    if (failure_write_error != 0) {
        fatal_system_error(MESSAGE_UNPACK_FAILED, failure_write_error);
    }
    fatal_path_error(MESSAGE_OPEN_FOR_WRITING_FAILED, failure_path);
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

// The profile directory for slot 0, found once by whichever thread asks first; the others wait
// for that search.
INIT_ONCE profile_directory_search = INIT_ONCE_STATIC_INIT;
wchar_t profile_directory[DIRECTORY_PATH_CHARS];
bool profile_directory_found = false;

// The process token's profile directory is the folder that "{HOME}" names, had without the
// shell, whose load brings user32 and gdi32 and holds up the walk; the expansion remains for
// when the token's cannot be had.
BOOL CALLBACK search_profile_directory(INIT_ONCE*, void*, void**) {
    profile_directory_found = get_token_profile_directory(profile_directory, DIRECTORY_PATH_CHARS) ||
                              expand_path_template(profile_directory, HOME_TEMPLATE, DIRECTORY_PATH_CHARS);
    if (profile_directory_found) {
        trim_trailing_backslashes(profile_directory);  // as the expansion does
    }
    return TRUE;
}

const wchar_t* found_profile_directory() {
    find_profile_directory();
    if (!profile_directory_found) {
        fatal_template_error(HOME_TEMPLATE);
    }
    return profile_directory;
}

// An empty slot, the held one among them, matches no path.
bool is_recorded_directory(const wchar_t* path) {
    for (uint32_t slot = 0; slot < created_directory_count; ++slot) {
        if (created_directories[slot] != nullptr && wcscmp(created_directories[slot], path) == 0) {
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

// True when the directory is recorded, found to exist or created; `created` tells the last.
bool make_directory(const wchar_t* path, bool* created) {
    open_directory_registry();
    if (is_recorded_directory(path)) {
        return true;
    }
    if (is_bare_drive(path)) {
        return true;
    }
    stop_if_cleanup_begun();
    // A file of that name also reports ERROR_ALREADY_EXISTS; the open below it then fails.
    if (CreateDirectoryW(path, /*security attributes*/ nullptr)) {
        *created = true;
    } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
    }
    record_directory(path);
    return true;
}

// Writes the bytes into the file at the path, made new or replaced. False when the file is not
// whole: a failure, which is recorded, or a stop. The file is closed either way, so that a
// cleanup can remove it.
bool write_file_from_payload(const wchar_t* path, const unsigned char* bytes, uint64_t size) {
    const HANDLE file = create_entry_file(path);
    if (file == INVALID_HANDLE_VALUE) {
        record_failure(path, /*write error*/ 0);
        return false;
    }
    DWORD error = 0;
    const bool written = write_in_pieces(file, bytes, size, extraction_stopped, &error);
    CloseHandle(file);  // not examined: the bytes are written, and nothing is read back
    if (error != 0) {
        record_failure(path, error);
    }
    return written;
}

// Takes the next entry under the walk's lock: its full path, where its bytes lie and how many,
// with its parent directories made. False at the end marker, and once a stop is asked for.
// Every name and size was checked before the run's directory was made, so no read ends the
// process here.
bool take_next_entry(wchar_t* path, const unsigned char** bytes, uint64_t* size) {
    AcquireSRWLockExclusive(&walk_lock);
    const bool taken = !walk_ended && !extraction_stopped() && read_entry_name();
    walk_ended = !taken;
    if (taken) {
        place_entry_path(path);
        *size = read_entry_size();
        *bytes = take_payload_bytes(*size);
        create_parent_directories(path);
    }
    ReleaseSRWLockExclusive(&walk_lock);
    return taken;
}

// One extraction thread's work: entries in turn until none is left or a stop is asked for.
void extract_entries() {
    wchar_t path[ENTRY_PATH_CHARS];
    const unsigned char* bytes = nullptr;
    uint64_t size = 0;
    while (take_next_entry(path, &bytes, &size) && write_file_from_payload(path, bytes, size)) {
    }
}

DWORD WINAPI extraction_thread(void*) {
    extract_entries();
    return 0;
}

DWORD extraction_thread_count() {
    if (payload_size < PARALLEL_EXTRACTION_BYTES) {
        return 1;
    }
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwNumberOfProcessors < MAX_EXTRACTION_THREADS ? system.dwNumberOfProcessors
                                                                 : MAX_EXTRACTION_THREADS;
}

// Every entry's file, by the main thread and, for a large payload, a few more; each failure and
// each stop is heeded by the main thread once all of them have ended.
void extract_all_entries() {
    walk_ended = false;
    HANDLE workers[MAX_EXTRACTION_THREADS];
    DWORD worker_count = 0;
    const DWORD thread_count = extraction_thread_count();
    for (DWORD thread = 1; thread < thread_count; ++thread) {
        const HANDLE worker = CreateThread(/*security attributes*/ nullptr, EXTRACTION_THREAD_STACK_BYTES,
                                           extraction_thread, /*argument*/ nullptr,
                                           STACK_SIZE_PARAM_IS_A_RESERVATION, /*thread id*/ nullptr);
        if (worker == nullptr) {
            break;  // fewer threads do the same work
        }
        workers[worker_count++] = worker;
    }
    extract_entries();
    if (worker_count > 0) {
        WaitForMultipleObjects(worker_count, workers, /*wait all*/ TRUE, INFINITE);
    }
    for (DWORD worker = 0; worker < worker_count; ++worker) {
        CloseHandle(workers[worker]);
    }
    stop_if_cleanup_begun();
    if (flag_is_raised(extraction_failed)) {
        report_failure();
    }
}

}  // namespace

// Others may open the file for writing meanwhile, not for reading or deleting it. A new file is
// made as new: replacing truncates the file after the open, even one just made, and a file
// system such as ext4 then starts writing a truncated file back at its close, which made the
// extraction of many files about half as slow again and their deletion slower still. A file
// already there is replaced, as before.
HANDLE create_entry_file(const wchar_t* path) {
    const HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, /*security attributes*/ nullptr,
                                    CREATE_NEW, /*flags and attributes*/ 0, /*template*/ nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
        return file;
    }
    return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, /*security attributes*/ nullptr, CREATE_ALWAYS,
                       /*flags and attributes*/ 0, /*template*/ nullptr);
}

// A child reads the first name only, and checks that one; a parent has checked every entry
// before it made the run's directory.
void walk_payload(payload_walk_mode mode) {
    if (mode == payload_walk_mode::extract_all) {
        if (payload_compressed) {
            compressed_payload_handling.extract();
        } else {
            extract_all_entries();
        }
        return;
    }
    if (read_entry_name()) {
        place_entry_path(entry_path);
    }
}

bool write_in_pieces(HANDLE file, const unsigned char* bytes, uint64_t count, bool (*stopped)(), DWORD* error) {
    *error = 0;
    while (count > 0) {
        if (stopped()) {
            return false;
        }
        const DWORD piece = count < EXTRACTION_PIECE_BYTES ? static_cast<DWORD>(count)
                                                           : static_cast<DWORD>(EXTRACTION_PIECE_BYTES);
        DWORD written = 0;
        if (!WriteFile(file, bytes, piece, &written, /*overlapped*/ nullptr)) {
            *error = GetLastError();
            return false;
        }
        if (written == 0 || written > piece) {
            *error = ERROR_NO_WRITE_PROGRESS;
            return false;
        }
        bytes += written;
        count -= written;
    }
    return true;
}

void place_entry_path(wchar_t* path) {
    require_safe_entry_name(entry_name);
    copy_wide_bounded(path, target_directory, ENTRY_PATH_CHARS);
    append_wide_char_bounded(path, BACKSLASH, ENTRY_PATH_CHARS);
    append_wide_bounded(path, entry_name, ENTRY_PATH_CHARS);
    if (main_library_path[0] == 0) {
        copy_wide_bounded(main_library_path, path, MAIN_LIBRARY_PATH_CHARS);
    }
}

void write_entry_file(uint64_t size) {
    if (payload_compressed) {
        compressed_payload_handling.write_entry(size);
        return;
    }
    create_parent_directories(entry_path);
    stop_if_cleanup_begun();
    if (!write_file_from_payload(entry_path, take_payload_bytes(size), size)) {
        stop_if_cleanup_begun();
        report_failure();
    }
}

void stop_if_cleanup_begun() {
    if (!cleanup_has_begun()) {
        return;
    }
    for (;;) {
        Sleep(INFINITE);
    }
}

void find_profile_directory() {
    InitOnceExecuteOnce(&profile_directory_search, search_profile_directory, /*parameter*/ nullptr,
                        /*context*/ nullptr);
}

void open_directory_registry() {
    if (created_directory_count == 0) {
        record_directory(found_profile_directory());
    }
}

// Only a held slot 0 is empty: record_directory leaves out a copy that cannot be made.
void hold_profile_slot() {
    if (created_directory_count == 0) {
        created_directories[0] = nullptr;
        created_directory_count = 1;
    }
}

void fill_profile_slot() {
    if (created_directory_count > 0 && created_directories[0] == nullptr) {
        created_directories[0] = _wcsdup(found_profile_directory());  // without a copy, the slot stays empty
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
