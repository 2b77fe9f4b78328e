// cleanup_target and delete_target_directory: the file-API tree walk that also reaches long
// paths and never follows links, and the shell's deletion with its retries.
#include "child/cleanup.h"

#include <windows.h>
#include <shellapi.h>
#include <wchar.h>

#include "support/bounded_string.h"
#include "support/code_units.h"
#include "support/run_state.h"
#include "support/shell_functions.h"

namespace {

constexpr DWORD CHILD_GRACE_MS = 5000;
constexpr DWORD CHILD_START_POLL_MS = 5;
constexpr UINT TERMINATED_CHILD_EXIT_CODE = 0;
constexpr int DELETION_RETRIES = 20;
constexpr DWORD DELETION_PAUSE_MS = 100;
constexpr FILEOP_FLAGS SILENT_DELETION_FLAGS = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;

// The longest path the platform takes in extended-length form, terminator included.
constexpr size_t REMOVAL_PATH_CHARS = 32768;
// Deeper levels than this are left to the shell's deletion.
constexpr size_t REMOVAL_DEPTH_LIMIT = 2048;
constexpr wchar_t ALL_ENTRIES[] = L"\\*";
constexpr size_t ALL_ENTRIES_CHARS = 2;

// target_directory with the second terminator that the shell's path list ends with; one unit
// larger than target_directory, which may be full.
wchar_t deletion_path_list[TARGET_DIRECTORY_CHARS + 1];

// State of the tree walk. Only one walk runs at a time, so two cleanups never share it.
volatile LONG tree_walk_running = 0;
wchar_t removal_path[REMOVAL_PATH_CHARS];
size_t removal_path_length = 0;
HANDLE open_searches[REMOVAL_DEPTH_LIMIT];
size_t level_path_lengths[REMOVAL_DEPTH_LIMIT];
WIN32_FIND_DATAW found_entry;

bool is_dot_entry(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

void truncate_removal_path(size_t length) {
    removal_path[length] = 0;
    removal_path_length = length;
}

// Appends a backslash and the name when they fit with room for "\*" after them.
bool append_removal_component(const wchar_t* name) {
    const size_t name_length = wcslen(name);
    if (removal_path_length + 1 + name_length + ALL_ENTRIES_CHARS >= REMOVAL_PATH_CHARS) {
        return false;
    }
    append_wide_char_bounded(removal_path, BACKSLASH, REMOVAL_PATH_CHARS);
    append_wide_bounded(removal_path, name, REMOVAL_PATH_CHARS);
    removal_path_length += 1 + name_length;
    return true;
}

// Sets removal_path to the extended-length form of target_directory, which is absolute.
void start_removal_path() {
    removal_path[0] = 0;
    if (wcsncmp(target_directory, EXTENDED_PREFIX, EXTENDED_PREFIX_CHARS) == 0) {
        copy_wide_bounded(removal_path, target_directory, REMOVAL_PATH_CHARS);
    } else if (target_directory[0] == BACKSLASH && target_directory[1] == BACKSLASH) {
        copy_wide_bounded(removal_path, EXTENDED_UNC_PREFIX, REMOVAL_PATH_CHARS);
        append_wide_bounded(removal_path, target_directory + 2, REMOVAL_PATH_CHARS);
    } else {
        copy_wide_bounded(removal_path, EXTENDED_PREFIX, REMOVAL_PATH_CHARS);
        append_wide_bounded(removal_path, target_directory, REMOVAL_PATH_CHARS);
    }
    removal_path_length = wcslen(removal_path);
}

// Opens a search over the directory in removal_path; found_entry holds its first entry.
HANDLE open_search() {
    append_wide_bounded(removal_path, ALL_ENTRIES, REMOVAL_PATH_CHARS);
    HANDLE search = FindFirstFileW(removal_path, &found_entry);
    removal_path[removal_path_length] = 0;
    return search;
}

void remove_directory_itself() {
    SetFileAttributesW(removal_path, FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryW(removal_path);
}

// A link or junction goes as itself; what it points to is never touched. Returns false when
// the entry stays.
bool remove_leaf(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(removal_path, attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return RemoveDirectoryW(removal_path) != 0;
    }
    return DeleteFileW(removal_path) != 0;
}

// Removes the tree in removal_path depth first, without recursion: one open search per level.
// Failures are skipped; whatever stays is left to the retries. Returns false when a link to a
// directory stays behind.
bool remove_tree_in_removal_path() {
    bool directory_link_left = false;
    size_t depth = 0;
    level_path_lengths[0] = removal_path_length;
    open_searches[0] = open_search();
    if (open_searches[0] == INVALID_HANDLE_VALUE) {
        return true;
    }
    bool have_entry = true;
    for (;;) {
        if (!have_entry) {
            FindClose(open_searches[depth]);
            truncate_removal_path(level_path_lengths[depth]);
            remove_directory_itself();
            if (depth == 0) {
                return !directory_link_left;
            }
            --depth;
            truncate_removal_path(level_path_lengths[depth]);
            have_entry = FindNextFileW(open_searches[depth], &found_entry) != 0;
            continue;
        }
        const DWORD attributes = found_entry.dwFileAttributes;
        if (!is_dot_entry(found_entry.cFileName) && append_removal_component(found_entry.cFileName)) {
            const bool plain_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
            if (plain_directory && depth + 1 < REMOVAL_DEPTH_LIMIT) {
                HANDLE search = open_search();
                if (search != INVALID_HANDLE_VALUE) {
                    ++depth;
                    open_searches[depth] = search;
                    level_path_lengths[depth] = removal_path_length;
                    continue;  // found_entry holds the first entry of the new level
                }
                remove_directory_itself();
            } else if (!plain_directory && !remove_leaf(attributes) &&
                       (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                directory_link_left = true;
            }
        }
        truncate_removal_path(level_path_lengths[depth]);
        have_entry = FindNextFileW(open_searches[depth], &found_entry) != 0;
    }
}

// The shell cannot reach paths beyond MAX_PATH, so the file API goes first. Returns true when
// the walk ran and left no link to a directory behind. A walk already running on the other
// thread is not joined; that thread's attempt stands for this one, and the retries go on.
bool remove_tree_with_file_api() {
    if (InterlockedExchange(&tree_walk_running, 1) != 0) {
        return false;
    }
    start_removal_path();
    const bool no_link_left = remove_tree_in_removal_path();
    InterlockedExchange(&tree_walk_running, 0);
    return no_link_left;
}

void delete_with_shell() {
    copy_wide_bounded(deletion_path_list, target_directory, TARGET_DIRECTORY_CHARS);
    deletion_path_list[wcslen(deletion_path_list) + 1] = 0;
    SHFILEOPSTRUCTW request = {};
    request.hwnd = nullptr;
    request.wFunc = FO_DELETE;
    request.pFrom = deletion_path_list;
    request.pTo = L"";
    request.fFlags = SILENT_DELETION_FLAGS;
    request.fAnyOperationsAborted = FALSE;
    request.hNameMappings = nullptr;
    request.lpszProgressTitle = L"";
    shell_file_operation(&request);  // not examined: the existence check decides
}

bool target_directory_remains() {
    const DWORD attributes = GetFileAttributesW(target_directory);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The shell's deletion may descend through a link to a directory and empty what it points
// to (Wine's does, and Wine cannot remove such a link), so it runs only over a tree that the
// walk has seen to hold no link. It runs only over what the walk left: loading shell32 brings
// user32 and gdi32 with it, tens of milliseconds that a complete walk spares.
void attempt_deletion() {
    if (remove_tree_with_file_api() && target_directory_remains()) {
        delete_with_shell();
    }
}

}  // namespace

void delete_target_directory() {
    attempt_deletion();
    for (int retry = 0; retry < DELETION_RETRIES; ++retry) {
        if (!target_directory_remains()) {
            return;
        }
        Sleep(DELETION_PAUSE_MS);
        attempt_deletion();
    }
}

void cleanup_target() {
    // First, so that the extraction creates nothing more while the tree goes.
    InterlockedExchange(&cleanup_begun, 1);
    // A child being started is shared within the start's time; a failed start ends the
    // process, so the wait is bounded by the grace time rather than left open.
    for (DWORD waited = 0; InterlockedCompareExchange(&child_starting, 0, 0) != 0 && waited < CHILD_GRACE_MS;
         waited += CHILD_START_POLL_MS) {
        Sleep(CHILD_START_POLL_MS);
    }
    HANDLE process = InterlockedExchangePointer(&child_process, nullptr);
    if (process != nullptr) {
        if (WaitForSingleObject(process, CHILD_GRACE_MS) != WAIT_OBJECT_0) {
            TerminateProcess(process, TERMINATED_CHILD_EXIT_CODE);
        }
        CloseHandle(process);
    }
    if (!cleanup_armed) {
        return;
    }
    delete_target_directory();
}
