// The build check: one listing of every directory of the build into a table of relative paths
// with their sizes, looked up by hash for each payload entry, and the rewriting of the entries
// that the table does not show whole.
#include "cache/build_check.h"

#include <windows.h>
#include <stdint.h>
#include <wchar.h>

#include "cache/cache_messages.h"
#include "payload/extraction.h"
#include "payload/payload_reader.h"
#include "support/bounded_string.h"
#include "support/code_units.h"
#include "support/fatal.h"
#include "support/run_state.h"

namespace {

// A build with more files, or longer names, than the table holds is checked in part: what the
// table misses is written again at each start, which is right, only slower.
constexpr size_t LISTED_ENTRY_SLOTS = 16384;
constexpr size_t LISTED_NAME_UNITS = 1024 * 1024;
constexpr size_t HASH_SLOTS = 2 * LISTED_ENTRY_SLOTS;  // a power of two, at most half full
constexpr uint32_t FNV_OFFSET = 2166136261u;
constexpr uint32_t FNV_PRIME = 16777619u;
constexpr wchar_t ALL_ENTRIES[] = L"\\*";

struct listed_entry {
    uint32_t name_offset;  // into listed_names: the path relative to the build, terminated
    DWORD attributes;
    uint64_t size;
};

listed_entry listed_entries[LISTED_ENTRY_SLOTS];
size_t listed_entry_count = 0;
wchar_t listed_names[LISTED_NAME_UNITS];
size_t listed_name_units = 0;
uint32_t hash_slots[HASH_SLOTS];  // an entry's index + 1; 0 for an empty slot

wchar_t listing_path[ENTRY_PATH_CHARS];
wchar_t final_entry_path[ENTRY_PATH_CHARS];

uint32_t hash_of(const wchar_t* name) {
    uint32_t hash = FNV_OFFSET;
    for (; *name != 0; ++name) {
        hash = (hash ^ static_cast<uint32_t>(*name)) * FNV_PRIME;
    }
    return hash;
}

const wchar_t* name_of(const listed_entry& entry) {
    return listed_names + entry.name_offset;
}

// Adds `directory`\`name` (or `name` alone at the top) to the table; false when it is full.
bool add_listed_entry(const wchar_t* directory, const WIN32_FIND_DATAW& found) {
    const size_t directory_units = wcslen(directory);
    const size_t name_units = wcslen(found.cFileName);
    const size_t units = directory_units + (directory_units > 0 ? 1 : 0) + name_units + 1;
    if (listed_entry_count >= LISTED_ENTRY_SLOTS || listed_name_units + units > LISTED_NAME_UNITS) {
        return false;
    }
    wchar_t* name = listed_names + listed_name_units;
    name[0] = 0;
    if (directory_units > 0) {
        append_wide_bounded(name, directory, units);
        append_wide_char_bounded(name, BACKSLASH, units);
    }
    append_wide_bounded(name, found.cFileName, units);
    listed_entry& entry = listed_entries[listed_entry_count];
    entry.name_offset = static_cast<uint32_t>(listed_name_units);
    entry.attributes = found.dwFileAttributes;
    entry.size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    listed_name_units += units;
    ++listed_entry_count;
    uint32_t slot = hash_of(name) & (HASH_SLOTS - 1);
    while (hash_slots[slot] != 0) {
        slot = (slot + 1) & (HASH_SLOTS - 1);
    }
    hash_slots[slot] = static_cast<uint32_t>(listed_entry_count);
    return true;
}

const listed_entry* find_listed_entry(const wchar_t* name) {
    for (uint32_t slot = hash_of(name) & (HASH_SLOTS - 1); hash_slots[slot] != 0;
         slot = (slot + 1) & (HASH_SLOTS - 1)) {
        const listed_entry& entry = listed_entries[hash_slots[slot] - 1];
        if (wcscmp(name_of(entry), name) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

bool is_plain_directory(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool is_plain_file(DWORD attributes) {
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool is_dot_entry(const wchar_t* name) {
    return name[0] == DOT && (name[1] == 0 || (name[1] == DOT && name[2] == 0));
}

// Lists one directory (relative to the build; empty for the build itself) into the table.
// False once the table is full.
bool list_directory(const wchar_t* relative) {
    copy_wide_bounded(listing_path, target_directory, ENTRY_PATH_CHARS);
    if (relative[0] != 0) {
        append_wide_char_bounded(listing_path, BACKSLASH, ENTRY_PATH_CHARS);
        append_wide_bounded(listing_path, relative, ENTRY_PATH_CHARS);
    }
    append_wide_bounded(listing_path, ALL_ENTRIES, ENTRY_PATH_CHARS);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileExW(listing_path, FindExInfoBasic, &found, FindExSearchNameMatch,
                                           /*filter*/ nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        return true;
    }
    bool room = true;
    do {
        if (!is_dot_entry(found.cFileName)) {
            room = add_listed_entry(relative, found);
        }
    } while (room && FindNextFileW(search, &found));
    FindClose(search);
    return room;
}

// Breadth first over the table itself: every plain directory listed is listed in turn. A link
// or junction is listed as itself and never entered.
void list_build_tree() {
    if (!list_directory(L"")) {
        return;
    }
    for (size_t index = 0; index < listed_entry_count; ++index) {
        if (is_plain_directory(listed_entries[index].attributes) && !list_directory(name_of(listed_entries[index]))) {
            return;
        }
    }
}

// Every directory on the way to the entry must be a plain directory or missing; the entry
// itself a plain file or missing. Asked of the file system, not the table, which may be partial.
void require_plain_way(const wchar_t* entry_path_to_check) {
    wchar_t way[ENTRY_PATH_CHARS];
    copy_wide_bounded(way, entry_path_to_check, ENTRY_PATH_CHARS);
    const size_t build_units = wcslen(target_directory);
    for (size_t at = build_units + 1;; ++at) {
        const bool last = way[at] == 0;
        if (!last && way[at] != BACKSLASH) {
            continue;
        }
        way[at] = 0;
        const DWORD attributes = GetFileAttributesW(way);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            return;  // missing, and so is everything below it
        }
        if (last ? !is_plain_file(attributes) : !is_plain_directory(attributes)) {
            fatal_path_error(MESSAGE_CACHE_ENTRY_BLOCKED, way);
        }
        if (last) {
            return;
        }
        way[at] = BACKSLASH;
    }
}

// A failure while the replacement is written takes it away again.
void remove_unfinished_replacement() {
    DeleteFileW(entry_path);
}

// Writes the entry's content beside it under a name of this start's, then renames that over it.
void rewrite_entry(uint64_t size, const wchar_t* unique_suffix) {
    require_plain_way(entry_path);
    copy_wide_bounded(final_entry_path, entry_path, ENTRY_PATH_CHARS);
    append_wide_bounded(entry_path, unique_suffix, ENTRY_PATH_CHARS);
    set_failure_cleanup(remove_unfinished_replacement);
    write_entry_file(size);
    if (!MoveFileExW(entry_path, final_entry_path, MOVEFILE_REPLACE_EXISTING)) {
        fatal_system_error(MESSAGE_UNPACK_FAILED, GetLastError());
    }
    set_failure_cleanup(nullptr);
}

}  // namespace

void check_build_files(const wchar_t* unique_suffix) {
    list_build_tree();
    main_library_path[0] = 0;
    return_to_first_entry();
    while (read_entry_name()) {
        place_entry_path(entry_path);
        const uint64_t size = read_entry_size();
        const listed_entry* listed = find_listed_entry(entry_name);
        if (listed != nullptr && is_plain_file(listed->attributes) && listed->size == size) {
            if (!payload_compressed) {
                skip_payload_bytes(size);  // a compressed payload's index holds no content
            }
            continue;
        }
        rewrite_entry(size, unique_suffix);
    }
}
