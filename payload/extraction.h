// Extraction: the walk that turns payload entries into files below the target directory, and
// the registry of directories known to exist, so each directory costs one file-system call.
#pragma once

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

// What a walk does with the entries: a child needs the first name only, a parent every file.
enum class payload_walk_mode { first_name_only, extract_all };

constexpr size_t ENTRY_PATH_CHARS = 4096;
constexpr size_t DIRECTORY_PATH_CHARS = 4096;
constexpr size_t CREATED_DIRECTORY_SLOTS = 1024;
// Content goes to its file straight from the payload in pieces of at most this many bytes. A
// piece takes a few milliseconds to write, so a cleanup that begins meanwhile is heeded soon.
constexpr size_t EXTRACTION_PIECE_BYTES = 4 * 1024 * 1024;

// The current entry's full path: target_directory, a backslash, entry_name.
extern wchar_t entry_path[ENTRY_PATH_CHARS];

// Directories known to exist, as heap copies that live until the process ends. Slot 0 holds
// the user's profile directory from the first directory check on, or, in a parent's run, from
// the end of its extraction on; an empty slot holds nothing.
extern wchar_t* created_directories[CREATED_DIRECTORY_SLOTS];
extern uint32_t created_directory_count;

// The compressed payload's check and extraction, set in the launchers that carry the decoder.
struct compressed_payload_handlers {
    void (*check)();
    void (*extract)();
    void (*write_entry)(uint64_t size);  // write_entry_file of the entry whose size was read last
};
extern compressed_payload_handlers compressed_payload_handling;

// Ends nothing and returns at once unless a cleanup has begun; then waits for the console
// event to end the process, as the walk does.
void stop_if_cleanup_begun();

// Walks the payload after its header; a compressed payload's files go to
// compressed_payload_handling.extract. extract_all writes every entry, a large payload's on
// several threads, after the parent has checked them all (check_payload_entries) and made the
// run's directory; no file is open when it ends the process for a failure. first_name_only
// returns once main_library_path holds the first entry's path, having read no size and created
// nothing. A name that breaks an entry name rule ends the process.
void walk_payload(payload_walk_mode mode);

// Writes the bytes at the file's position in pieces of EXTRACTION_PIECE_BYTES, asking `stopped`
// before each, so that a stop is heeded within a piece. WriteFile may succeed having written
// less than asked: the rest goes in further calls, and a call that writes nothing is a failed
// write. True when every byte is written; false otherwise, with the write's error in `error`,
// or 0 when `stopped` said so.
bool write_in_pieces(HANDLE file, const unsigned char* bytes, uint64_t count, bool (*stopped)(), DWORD* error);

// Checks the name that the reader took last (entry_name) against the entry name rules, which
// ends the process when it breaks one, and makes `path` its full path below target_directory;
// the first entry's path also becomes main_library_path.
void place_entry_path(wchar_t* path);

// Makes the parents of entry_path exist and writes the next `size` payload bytes into the
// file entry_path, replacing any file there. Ends the process when it cannot, with the file
// closed.
void write_entry_file(uint64_t size);

// Makes the directory that contains the path exist, missing ancestors first. Reports nothing:
// a later open of a file in that directory shows whether it worked.
void create_parent_directories(const wchar_t* path);

// Enters the user's profile directory in slot 0 unless the registry is in use already: the
// first directory check does it. Ends the process when the directory cannot be had.
void open_directory_registry();

// Finds the user's profile directory for slot 0, once, on whichever thread asks first; the
// others wait for it. Reports nothing: entering it does.
void find_profile_directory();

// For a parent whose profile directory is found beside its run: holds slot 0 for it, unless
// the registry is in use already. Until fill_profile_slot enters it, directory checks go on
// without it: the registry only saves file-system calls, so a check of the profile directory
// itself then goes to the file system, as for any directory not yet recorded.
void hold_profile_slot();

// Enters the profile directory in the slot that hold_profile_slot held, waiting for its search;
// ends the process when the directory cannot be had. Does nothing where no slot is held.
void fill_profile_slot();

// True when the directory is recorded, found to exist or created; false when creating failed.
bool ensure_directory(const wchar_t* path);

// Opens the entry's file at the path for writing, made new or, where one is there, replaced;
// INVALID_HANDLE_VALUE with the system's error when neither can be done.
HANDLE create_entry_file(const wchar_t* path);

// Makes target_directory, its missing ancestors first. True when this run created it, false
// when it was there already or could not be made: the first entry's open then reports that.
bool create_run_directory();
