// Compressed extraction: the check of the index and the block table, the decoding threads, and
// each block's share of the files written where it belongs, by its decoding thread and by any
// thread that has no block left to decode. The main thread makes the
// directories and the empty files while the other threads decode their first blocks, then
// decodes too; every failure is reported by the main thread once no thread holds a file open.
#include "payload/compressed_extraction.h"

#include <windows.h>
#include <stdio.h>
#include <wchar.h>

#define ZSTD_STATIC_LINKING_ONLY  // the frame header reader
#include <zstd.h>

#include "payload/compressed_format.h"
#include "payload/entry_check.h"
#include "payload/extraction.h"
#include "payload/payload_reader.h"
#include "support/bounded_string.h"
#include "support/code_units.h"
#include "support/environment.h"
#include "support/fatal.h"
#include "support/run_state.h"

namespace {

// Set to any value, the parent reports on standard error where the extraction's time went.
constexpr char TIMES_VARIABLE[] = "TARVEN_EXTRACTION_TIMES";
// A decoding thread's stack, reserved: its frames and zstd's need a few KB. Given, so that a
// large stack asked for the application is not reserved once more for each of these threads.
constexpr SIZE_T DECODE_THREAD_STACK_BYTES = 1024 * 1024;
// A thread that waits for another's file to exist looks again after this many milliseconds.
constexpr DWORD CREATION_POLL_MS = 1;

struct block_record {
    const unsigned char* frame;
    uint32_t stored_bytes;
    uint32_t raw_bytes;
    uint64_t stream_offset;                // where its bytes begin in the files' concatenation
    const unsigned char* first_entry;      // the index record of the first file it holds bytes of
    uint64_t first_entry_offset;           // where that file begins in the concatenation
    volatile LONG continued_file_created;  // the file that runs on into the next block exists
};

block_record blocks[MAX_BLOCK_COUNT];
uint32_t block_count = 0;
uint32_t entry_count = 0;
const unsigned char* first_index_record = nullptr;

enum failure_kind : LONG { no_failure, damaged_block, open_failed, write_failed };

// The first failure of any thread, with its error code or path; read by the main thread once
// every other thread has ended.
volatile LONG failure = no_failure;
DWORD failure_error = 0;
wchar_t failure_path[ENTRY_PATH_CHARS];

volatile LONG next_block = 0;
volatile LONG blocks_written = 0;
HANDLE directories_ready = nullptr;

// A decoded block whose files any thread that has no block left to decode may write: a block
// of many small files would otherwise keep its one thread busy long after the others are done.
// Each decoding thread hands out its own block's files here, one at a time, under the lock.
struct shared_block {
    SRWLOCK lock;
    uint32_t index;                    // the block handed out
    const unsigned char* bytes;        // its decoded bytes; null while nothing is handed out
    const unsigned char* next_record;  // the index record of the next file to hand out
    uint64_t next_offset;              // where that file begins in the files' concatenation
    volatile LONG writers;             // threads writing from bytes; it is reused only at 0
};

shared_block shared_blocks[MAX_DECODE_THREADS];
volatile LONG shared_block_count = 0;

// One file of a block, as it is handed out.
struct block_file {
    uint32_t block;
    const unsigned char* bytes;
    wchar_t name[ENTRY_NAME_CHARS];
    uint64_t start;  // in the files' concatenation
    uint64_t size;
};

// Performance-counter ticks, summed over the threads.
volatile LONG64 decode_ticks = 0;
volatile LONG64 open_ticks = 0;
volatile LONG64 write_ticks = 0;
LONG64 check_started = 0, check_ended = 0;

LONG64 now() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

uint32_t read_u32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint64_t read_u64(const unsigned char* bytes) {
    return static_cast<uint64_t>(read_u32(bytes)) | static_cast<uint64_t>(read_u32(bytes + 4)) << 32;
}

[[noreturn]] void damaged() {
    fatal_error(MESSAGE_PAYLOAD_DAMAGED);
}

void record_failure(failure_kind kind, DWORD error, const wchar_t* path) {
    if (InterlockedCompareExchange(&failure, kind, no_failure) != no_failure) {
        return;
    }
    failure_error = error;
    if (path != nullptr) {
        copy_wide_bounded(failure_path, path, ENTRY_PATH_CHARS);
    }
}

bool stop_requested() {
    return InterlockedCompareExchange(&failure, 0, 0) != no_failure || cleanup_has_begun();
}

// Reads the index record at `record` (checked before) into name and size and moves past it;
// false at the end marker.
bool read_index_record(const unsigned char*& record, wchar_t* name, uint64_t& size) {
    size_t length = 0;
    for (;;) {
        const wchar_t unit = static_cast<wchar_t>(record[0] | record[1] << 8);
        record += NAME_CODE_UNIT_BYTES;
        if (unit == 0) {
            break;
        }
        name[length++] = unit;
    }
    name[length] = 0;
    if (length == 0) {
        return false;
    }
    size = read_u64(record);
    record += ENTRY_SIZE_FIELD_BYTES;
    return true;
}

void join_entry_path(wchar_t* path, const wchar_t* name) {
    copy_wide_bounded(path, target_directory, ENTRY_PATH_CHARS);
    append_wide_char_bounded(path, BACKSLASH, ENTRY_PATH_CHARS);
    append_wide_bounded(path, name, ENTRY_PATH_CHARS);
}

// A frame is taken only with its content size and checksum, as the packer writes it.
bool frame_header_fits(const unsigned char* frame, uint32_t stored_bytes, uint32_t raw_bytes) {
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, frame, stored_bytes) != 0) {
        return false;
    }
    return header.frameType == ZSTD_frame && header.frameContentSize == raw_bytes &&
           header.checksumFlag != 0 && header.dictID == 0;
}

// Each block's first file: the one whose bytes cover the block's first byte.
void find_first_entries() {
    const unsigned char* record = first_index_record;
    const unsigned char* here = record;
    wchar_t name[ENTRY_NAME_CHARS];
    uint64_t size = 0;
    uint64_t offset = 0;
    uint32_t block = 0;
    while (read_index_record(record, name, size)) {
        for (; block < block_count && blocks[block].stream_offset < offset + size; ++block) {
            blocks[block].first_entry = here;
            blocks[block].first_entry_offset = offset;
        }
        offset += size;
        here = record;
    }
}

uint32_t decode_thread_count() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    uint32_t threads = system.dwNumberOfProcessors;
    if (threads > MAX_DECODE_THREADS) {
        threads = MAX_DECODE_THREADS;
    }
    if (threads > block_count) {
        threads = block_count;
    }
    return threads;
}

// Writes count bytes at the file's offset, in pieces, so that a stop is heeded soon.
bool write_at(HANDLE file, uint64_t offset, const unsigned char* bytes, uint64_t count) {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) {
        record_failure(write_failed, GetLastError(), nullptr);
        return false;
    }
    DWORD error = 0;
    if (write_in_pieces(file, bytes, count, stop_requested, &error)) {
        return true;
    }
    if (error != 0) {
        record_failure(write_failed, error, nullptr);
    }
    return false;
}

// A file that began in an earlier block is opened once that block's thread has created it.
bool wait_for_creation(uint32_t block, uint64_t file_offset) {
    uint32_t first = block - 1;
    while (blocks[first].stream_offset > file_offset) {
        --first;
    }
    while (InterlockedCompareExchange(&blocks[first].continued_file_created, 0, 0) == 0) {
        if (stop_requested()) {
            return false;
        }
        Sleep(CREATION_POLL_MS);
    }
    return true;
}

// Writes the block's share of one file. A file that begins in the block is created there,
// replacing any file of its name; a later block's share goes into it at its offset.
bool write_block_file(const block_file& file) {
    block_record& block = blocks[file.block];
    const uint64_t block_end = block.stream_offset + block.raw_bytes;
    const uint64_t file_end = file.start + file.size;
    const uint64_t part_start = file.start > block.stream_offset ? file.start : block.stream_offset;
    const uint64_t part_end = file_end < block_end ? file_end : block_end;
    const bool begins_here = file.start >= block.stream_offset;
    if (!begins_here && !wait_for_creation(file.block, file.start)) {
        return false;
    }
    wchar_t path[ENTRY_PATH_CHARS];
    join_entry_path(path, file.name);
    const LONG64 opening = now();
    // Others may open the file for writing meanwhile, not for reading or deleting it.
    const HANDLE handle = begins_here ? create_entry_file(path)
                                      : CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE,
                                                    /*security attributes*/ nullptr, OPEN_EXISTING,
                                                    /*flags and attributes*/ 0, /*template*/ nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        record_failure(open_failed, 0, path);
        return false;
    }
    if (begins_here && file_end > block_end) {
        InterlockedExchange(&block.continued_file_created, 1);
    }
    const LONG64 writing = now();
    InterlockedExchangeAdd64(&open_ticks, writing - opening);
    const bool written = write_at(handle, part_start - file.start, file.bytes + (part_start - block.stream_offset),
                                  part_end - part_start);
    CloseHandle(handle);  // not examined: the bytes are written, and nothing is read back
    InterlockedExchangeAdd64(&write_ticks, now() - writing);
    return written;
}

// Hands out the shared block's next file that holds bytes (the main thread makes the empty
// ones), counting its writer; false when none is left, which ends the handing out.
bool take_shared_file(shared_block& shared, block_file& file) {
    AcquireSRWLockExclusive(&shared.lock);
    bool taken = false;
    if (shared.bytes != nullptr) {
        const block_record& block = blocks[shared.index];
        const uint64_t block_end = block.stream_offset + block.raw_bytes;
        while (!taken && shared.next_offset < block_end && read_index_record(shared.next_record, file.name, file.size)) {
            file.start = shared.next_offset;
            shared.next_offset += file.size;
            taken = file.size != 0;
        }
        if (taken) {
            file.block = shared.index;
            file.bytes = shared.bytes;
            InterlockedIncrement(&shared.writers);
        } else {
            shared.bytes = nullptr;
        }
    }
    ReleaseSRWLockExclusive(&shared.lock);
    return taken;
}

// Writes the shared block's files as they are handed out, until none is left or a stop is
// asked for; true when it wrote any.
bool write_shared_files(shared_block& shared) {
    block_file file;
    bool wrote = false;
    while (!stop_requested() && take_shared_file(shared, file)) {
        const bool written = write_block_file(file);
        InterlockedDecrement(&shared.writers);
        wrote = true;
        if (!written) {
            break;
        }
    }
    return wrote;
}

// Writes the decoded block's share of every file it holds bytes of, with whichever threads
// help; returns once no thread writes from its bytes any longer. False on a failure or stop.
bool write_block(shared_block& shared, uint32_t index, const unsigned char* bytes) {
    AcquireSRWLockExclusive(&shared.lock);
    shared.index = index;
    shared.next_record = blocks[index].first_entry;
    shared.next_offset = blocks[index].first_entry_offset;
    shared.bytes = bytes;
    ReleaseSRWLockExclusive(&shared.lock);
    write_shared_files(shared);
    AcquireSRWLockExclusive(&shared.lock);
    shared.bytes = nullptr;  // after a stop, nothing more is handed out
    ReleaseSRWLockExclusive(&shared.lock);
    while (InterlockedCompareExchange(&shared.writers, 0, 0) != 0) {
        Sleep(CREATION_POLL_MS);
    }
    return !stop_requested();
}

// Once no block is left to decode: writes the files of blocks that other threads decoded,
// until every block is written or a stop is asked for.
void help_write_blocks() {
    while (!stop_requested() && static_cast<uint32_t>(InterlockedCompareExchange(&blocks_written, 0, 0)) < block_count) {
        bool wrote = false;
        const LONG count = InterlockedCompareExchange(&shared_block_count, 0, 0);
        for (LONG slot = 0; slot < count; ++slot) {
            wrote = write_shared_files(shared_blocks[slot]) || wrote;
        }
        if (!wrote) {
            Sleep(CREATION_POLL_MS);
        }
    }
}

// Takes blocks in order until none is left or a stop is asked for, then helps with the others'.
// False when this thread could not get its memory.
bool decode_blocks() {
    unsigned char* buffer = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, MAX_BLOCK_RAW_BYTES, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ZSTD_DCtx* context = ZSTD_createDCtx();
    const bool ready = buffer != nullptr && context != nullptr;
    // Every thread that decodes has its slot: at most as many as MAX_DECODE_THREADS.
    shared_block& shared = shared_blocks[ready ? InterlockedIncrement(&shared_block_count) - 1 : 0];
    while (ready && !stop_requested()) {
        const uint32_t index = static_cast<uint32_t>(InterlockedIncrement(&next_block) - 1);
        if (index >= block_count) {
            break;
        }
        const block_record& block = blocks[index];
        const LONG64 decoding = now();
        const size_t decoded = ZSTD_decompressDCtx(context, buffer, block.raw_bytes, block.frame, block.stored_bytes);
        InterlockedExchangeAdd64(&decode_ticks, now() - decoding);
        if (ZSTD_isError(decoded) || decoded != block.raw_bytes) {
            record_failure(damaged_block, 0, nullptr);
            break;
        }
        WaitForSingleObject(directories_ready, INFINITE);
        if (!write_block(shared, index, buffer)) {
            break;
        }
        InterlockedIncrement(&blocks_written);
    }
    if (ready) {
        help_write_blocks();  // at once done after a failure or a stop, which it heeds first
    }
    ZSTD_freeDCtx(context);
    if (buffer != nullptr) {
        VirtualFree(buffer, 0, MEM_RELEASE);
    }
    return ready;
}

DWORD WINAPI decode_thread(void*) {
    decode_blocks();
    return 0;
}

// Every entry's parent directories, the first entry's path, and the empty files, which no
// block holds bytes of.
void prepare_directories_and_empty_files() {
    const unsigned char* record = first_index_record;
    uint64_t size = 0;
    while (read_index_record(record, entry_name, size)) {
        stop_if_cleanup_begun();
        join_entry_path(entry_path, entry_name);
        if (main_library_path[0] == 0) {
            copy_wide_bounded(main_library_path, entry_path, MAIN_LIBRARY_PATH_CHARS);
        }
        create_parent_directories(entry_path);
        if (size != 0) {
            continue;
        }
        const HANDLE file = create_entry_file(entry_path);
        if (file == INVALID_HANDLE_VALUE) {
            record_failure(open_failed, 0, entry_path);
            return;
        }
        CloseHandle(file);
    }
}

void report_failure() {
    switch (failure) {
    case damaged_block:
        damaged();
    case open_failed:
        fatal_path_error(MESSAGE_OPEN_FOR_WRITING_FAILED, failure_path);
    case write_failed:
        fatal_system_error(MESSAGE_UNPACK_FAILED, failure_error);
    default:
        break;
    }
}

unsigned long microseconds(LONG64 ticks, LONG64 frequency) {
    return static_cast<unsigned long>(ticks * 1000000 / frequency);
}

void report_times(LONG64 started, LONG64 prepared, LONG64 finished, uint32_t threads) {
    if (get_env_narrow(TIMES_VARIABLE) == nullptr) {
        return;
    }
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const LONG64 f = frequency.QuadPart;
    __ms_fprintf(stderr,
                 "tarven: extraction: %lu files in %lu blocks on %lu threads; check %lu us, directories and "
                 "empty files %lu us; summed over the threads: decode %lu us, open %lu us, write %lu us; "
                 "wall after the check %lu us\n",
                 static_cast<unsigned long>(entry_count), static_cast<unsigned long>(block_count),
                 static_cast<unsigned long>(threads), microseconds(check_ended - check_started, f),
                 microseconds(prepared - started, f), microseconds(decode_ticks, f), microseconds(open_ticks, f),
                 microseconds(write_ticks, f), microseconds(finished - started, f));
    fflush(stderr);
}

}  // namespace

void accept_compressed_payloads() {
    compressed_payloads_accepted = true;
    compressed_payload_handling = {check_compressed_payload, extract_compressed_files, write_compressed_entry};
}

// The full path is target_directory, a backslash and the name, as the plain check counts it.
void check_compressed_payload() {
    check_started = now();
    const size_t directory_length = wcslen(target_directory);
    first_index_record = payload_cursor;
    uint64_t total = 0;
    while (read_entry_name()) {
        require_safe_entry_name(entry_name);
        if (directory_length + 1 + wcslen(entry_name) + 1 > ENTRY_PATH_CHARS) {
            internal_limit_exceeded();
        }
        const uint64_t size = read_entry_size();
        if (size > UINT64_MAX - total) {
            damaged();
        }
        total += size;
        ++entry_count;
    }
    block_count = read_u32(take_payload_bytes(BLOCK_COUNT_FIELD_BYTES));
    if (block_count > MAX_BLOCK_COUNT) {
        damaged();
    }
    const unsigned char* row = take_payload_bytes(static_cast<uint64_t>(block_count) * BLOCK_TABLE_ROW_BYTES);
    uint64_t offset = 0;
    for (uint32_t index = 0; index < block_count; ++index, row += BLOCK_TABLE_ROW_BYTES) {
        block_record& block = blocks[index];
        block.stored_bytes = read_u32(row);
        block.raw_bytes = read_u32(row + BLOCK_STORED_FIELD_BYTES);
        if (block.raw_bytes == 0 || block.raw_bytes > MAX_BLOCK_RAW_BYTES) {
            damaged();
        }
        block.frame = take_payload_bytes(block.stored_bytes);
        if (!frame_header_fits(block.frame, block.stored_bytes, block.raw_bytes)) {
            damaged();
        }
        block.stream_offset = offset;
        offset += block.raw_bytes;
    }
    // The blocks hold exactly the files' bytes, and the frames end where the payload ends.
    if (offset != total || payload_cursor != payload_data + payload_size) {
        damaged();
    }
    find_first_entries();
    check_ended = now();
}

void write_compressed_entry(uint64_t size) {
    const unsigned char* record = first_index_record;
    wchar_t name[ENTRY_NAME_CHARS];
    uint64_t offset = 0, record_size = 0;
    while (read_index_record(record, name, record_size) && record != payload_cursor) {
        offset += record_size;
    }
    if (record != payload_cursor || record_size != size) {
        damaged();  // the reader stands on no entry's end: not a walk of this index
    }
    create_parent_directories(entry_path);
    stop_if_cleanup_begun();
    const HANDLE file = create_entry_file(entry_path);
    if (file == INVALID_HANDLE_VALUE) {
        fatal_path_error(MESSAGE_OPEN_FOR_WRITING_FAILED, entry_path);
    }
    unsigned char* buffer = nullptr;
    ZSTD_DCtx* context = nullptr;
    if (size > 0) {
        buffer = static_cast<unsigned char*>(
            VirtualAlloc(nullptr, MAX_BLOCK_RAW_BYTES, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        context = ZSTD_createDCtx();
        if (buffer == nullptr || context == nullptr) {
            record_failure(write_failed, ERROR_NOT_ENOUGH_MEMORY, nullptr);
        }
    }
    const uint64_t end = offset + size;
    for (uint32_t index = 0; index < block_count && failure == no_failure; ++index) {
        const block_record& block = blocks[index];
        const uint64_t block_end = block.stream_offset + block.raw_bytes;
        if (block_end <= offset || block.stream_offset >= end) {
            continue;
        }
        const size_t decoded = ZSTD_decompressDCtx(context, buffer, block.raw_bytes, block.frame, block.stored_bytes);
        if (ZSTD_isError(decoded) || decoded != block.raw_bytes) {
            record_failure(damaged_block, 0, nullptr);
            break;
        }
        const uint64_t part_start = offset > block.stream_offset ? offset : block.stream_offset;
        const uint64_t part_end = end < block_end ? end : block_end;
        if (!write_at(file, part_start - offset, buffer + (part_start - block.stream_offset), part_end - part_start)) {
            break;
        }
    }
    CloseHandle(file);  // closed before any failure is reported, so that its cleanup can remove it
    ZSTD_freeDCtx(context);
    if (buffer != nullptr) {
        VirtualFree(buffer, 0, MEM_RELEASE);
    }
    stop_if_cleanup_begun();
    report_failure();
}

void extract_compressed_files() {
    const LONG64 started = now();
    const uint32_t threads = decode_thread_count();
    directories_ready = CreateEventW(/*security attributes*/ nullptr, /*manual reset*/ TRUE, FALSE, nullptr);
    if (directories_ready == nullptr) {
        fatal_system_error(MESSAGE_UNPACK_FAILED, GetLastError());
    }
    HANDLE workers[MAX_DECODE_THREADS];
    DWORD worker_count = 0;
    for (uint32_t i = 1; i < threads; ++i) {
        const HANDLE worker = CreateThread(nullptr, DECODE_THREAD_STACK_BYTES, decode_thread, nullptr,
                                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (worker == nullptr) {
            break;  // fewer threads do the same work
        }
        workers[worker_count++] = worker;
    }
    prepare_directories_and_empty_files();
    SetEvent(directories_ready);
    const LONG64 prepared = now();
    if (block_count > 0) {
        decode_blocks();
    }
    if (worker_count > 0) {
        WaitForMultipleObjects(worker_count, workers, /*wait all*/ TRUE, INFINITE);
    }
    stop_if_cleanup_begun();
    report_failure();
    if (static_cast<uint32_t>(blocks_written) != block_count) {
        fatal_system_error(MESSAGE_UNPACK_FAILED, ERROR_NOT_ENOUGH_MEMORY);  // no thread got its block's memory
    }
    report_times(started, prepared, now(), worker_count + (block_count > 0 ? 1 : 0));
}
