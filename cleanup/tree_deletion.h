// Deletion that cannot leave the directory it is given: the walk holds each directory open for
// its whole visit, lists it through that handle, opens each entry relative to it without
// following a link, and deletes an entry through its own handle only when it is the very object
// that the listing named. Links and junctions go as themselves; nothing is entered through them.
#pragma once

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "support/run_state.h"

// Levels below the given directory that a walk enters; deeper ones are left in place.
constexpr size_t DELETION_DEPTH_LIMIT = 128;
// One read of a directory's listing: a few dozen entries, at least one of the longest name.
constexpr size_t DELETION_LISTING_BYTES = 2048;

// The access that the walk opens a directory with: listing, deletion, attributes.
constexpr ACCESS_MASK DELETION_DIRECTORY_ACCESS =
    FILE_LIST_DIRECTORY | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;

// What a deletion did. `busy`: something could not be opened or deleted now (in use, access
// denied), so a later try may remove it. `refused`: something was not what its listing said
// (swapped meanwhile), was a link that this platform would follow rather than open as itself,
// or lay deeper than the walk goes; it stays for good, better garbage than loss.
enum class deletion_result { removed, busy, refused };

struct deletion_level {
    HANDLE directory;
    DWORD attributes;     // as listed, for the directory's own deletion
    size_t name_length;   // of this directory's name in the walk's name
    ULONG next_record;    // offset of the next record in `listing`; none when a read is due
    bool listing_read;    // at least one read made: the next read goes on, it does not restart
    bool listing_ended;
    // A directory is listed twice: first its files go, then the walk enters its directories,
    // so that its name stays as it is while helpers delete files in it.
    bool directories_pass;
    bool has_subdirectories;  // seen in the files' pass
    alignas(8) unsigned char listing[DELETION_LISTING_BYTES];
};

// The state of one walk, large and reused: one per thread that deletes, never shared.
struct tree_deletion {
    deletion_level levels[DELETION_DEPTH_LIMIT + 1];
    // The current directory's name on its volume as the file system gives it; the entry being
    // checked is appended after it.
    wchar_t name[OBJECT_NAME_CHARS];
    alignas(8) unsigned char name_record[OBJECT_NAME_RECORD_BYTES];
    DWORD volume_serial;  // of the directory that delete_below starts from, for its way down
    // Set by the owner: a walk that meets many files hands them to helper threads, which delete
    // them side by side. One such walk at a time in a process.
    bool helpers_allowed;
    uint32_t files_met;   // by delete_directory_tree's walk, up to the helpers' start
};

// Finds the system functions that the walk calls. A walk finds them itself too; a thread that
// must not meet the loader's lock later calls this first.
void prepare_tree_deletion();

// Opens the directory at the path for a deletion, never what a link there points to, sharing
// as given: null when the path names no plain directory or cannot be opened so.
HANDLE open_directory_for_deletion(const wchar_t* path, DWORD sharing);

// Deletes everything inside the directory that `directory` is open on (opened by
// open_directory_for_deletion, or with list, delete and attribute access), and then the
// directory itself through that handle: it goes when the handle is closed, which stays the
// caller's. Best effort: goes past whatever stays. Where the walk allows helpers, a tree of
// more than a few dozen files has its files deleted by a few threads at once; they have ended
// when it returns.
deletion_result delete_directory_tree(HANDLE directory, tree_deletion* walk);

// Deletes the entry at the relative path below the directory that `root` is open on: each
// component opened relative to the one before without following a link, every directory on
// the way a plain one, the last a file, a link (as itself) or a tree. `refused` when a
// component is missing, is a link on the way, or is not where its name says.
deletion_result delete_below(HANDLE root, const wchar_t* relative_path, tree_deletion* walk);

// One listing record of a directory opened through open_listed_entry.
struct listed_entry {
    const wchar_t* name;
    size_t name_length;
    DWORD attributes;
    LONGLONG file_id;
};

// Reads the directory's next records into the level's listing, `mask` (may be null) choosing
// names; false at the end. Fills `entry` with the next record, skipping "." and "..".
bool next_listed_entry(deletion_level* level, const wchar_t* mask, listed_entry* entry);

// Opens the listed entry relative to the directory, without following a link, with the access
// and sharing given, and only when it is the listed object: same file id, same kind
// (directory or not, reparse point or not), and a name on its volume that is the directory's
// (`walk->name`, `directory_name_length` units) and the listed name. Null otherwise; `refused`
// tells a mismatch from an open that failed.
HANDLE open_listed_entry(tree_deletion* walk, const deletion_level& level, const listed_entry& entry,
                         ACCESS_MASK access, DWORD sharing, bool* refused);

// The file id and the attributes of the object that `handle` is open on, each from one query
// that reads no volume information (under Wine a round trip to the mount manager); false when
// either query fails.
bool read_file_id_and_kind(HANDLE handle, LONGLONG* file_id, DWORD* attributes);

// Reads the name of the object that `handle` is open on into walk->name; false when it cannot.
bool read_object_name(tree_deletion* walk, HANDLE handle, size_t* length);
