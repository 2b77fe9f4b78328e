// cleanup_target, delete_run_directory and remove_leftover_tree: the file-API tree walk that
// also reaches long paths and never follows links, and the shell's deletion with its retries.
#include "cleanup/run_cleanup.h"

#include <windows.h>
#include <shellapi.h>
#include <wchar.h>

#include "cleanup/run_directory.h"
#include "support/bounded_string.h"
#include "support/code_units.h"
#include "support/run_state.h"
#include "support/shell_functions.h"

namespace {

constexpr DWORD CHILD_START_POLL_MS = 5;
// Termination is asynchronous: until the child has really ended it still holds its libraries,
// and the deletion would find them in use. Bounded, so that a session's end keeps its time.
constexpr DWORD TERMINATION_WAIT_MS = 1000;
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

// The state of one tree walk: the path being removed and one open search per level.
struct tree_removal {
    wchar_t path[REMOVAL_PATH_CHARS];
    size_t path_length;
    HANDLE open_searches[REMOVAL_DEPTH_LIMIT];
    size_t level_path_lengths[REMOVAL_DEPTH_LIMIT];
    WIN32_FIND_DATAW found_entry;
};

// The own directory's walk: only one runs at a time, so two cleanups never share it.
volatile LONG tree_walk_running = 0;
tree_removal own_removal;
// The sweep's walk, on the main thread only, apart so a cleanup never waits for a sweep.
tree_removal sweep_removal;

bool is_dot_entry(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

void truncate_removal_path(tree_removal* walk, size_t length) {
    walk->path[length] = 0;
    walk->path_length = length;
}

// Appends a backslash and the name when they fit with room for "\*" after them.
bool append_removal_component(tree_removal* walk, const wchar_t* name) {
    const size_t name_length = wcslen(name);
    if (walk->path_length + 1 + name_length + ALL_ENTRIES_CHARS >= REMOVAL_PATH_CHARS) {
        return false;
    }
    append_wide_char_bounded(walk->path, BACKSLASH, REMOVAL_PATH_CHARS);
    append_wide_bounded(walk->path, name, REMOVAL_PATH_CHARS);
    walk->path_length += 1 + name_length;
    return true;
}

// Sets the walk's path to the extended-length form of the directory, which is absolute.
void start_removal_path(tree_removal* walk, const wchar_t* directory) {
    walk->path[0] = 0;
    if (wcsncmp(directory, EXTENDED_PREFIX, EXTENDED_PREFIX_CHARS) == 0) {
        copy_wide_bounded(walk->path, directory, REMOVAL_PATH_CHARS);
    } else if (directory[0] == BACKSLASH && directory[1] == BACKSLASH) {
        copy_wide_bounded(walk->path, EXTENDED_UNC_PREFIX, REMOVAL_PATH_CHARS);
        append_wide_bounded(walk->path, directory + 2, REMOVAL_PATH_CHARS);
    } else {
        copy_wide_bounded(walk->path, EXTENDED_PREFIX, REMOVAL_PATH_CHARS);
        append_wide_bounded(walk->path, directory, REMOVAL_PATH_CHARS);
    }
    walk->path_length = wcslen(walk->path);
}

// Opens a search over the directory in the walk's path; found_entry holds its first entry.
HANDLE open_search(tree_removal* walk) {
    append_wide_bounded(walk->path, ALL_ENTRIES, REMOVAL_PATH_CHARS);
    HANDLE search = FindFirstFileW(walk->path, &walk->found_entry);
    walk->path[walk->path_length] = 0;
    return search;
}

void remove_directory_itself(tree_removal* walk) {
    SetFileAttributesW(walk->path, FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryW(walk->path);
}

// A link or junction goes as itself; what it points to is never touched. Returns false when
// the entry stays.
bool remove_leaf(tree_removal* walk, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(walk->path, attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return RemoveDirectoryW(walk->path) != 0;
    }
    return DeleteFileW(walk->path) != 0;
}

// Removes the tree in the walk's path depth first, without recursion: one open search per
// level. Failures are skipped; whatever stays is left to the retries. Returns false when a link
// to a directory stays behind.
bool remove_tree(tree_removal* walk) {
    bool directory_link_left = false;
    size_t depth = 0;
    walk->level_path_lengths[0] = walk->path_length;
    walk->open_searches[0] = open_search(walk);
    if (walk->open_searches[0] == INVALID_HANDLE_VALUE) {
        return true;
    }
    bool have_entry = true;
    for (;;) {
        if (!have_entry) {
            FindClose(walk->open_searches[depth]);
            truncate_removal_path(walk, walk->level_path_lengths[depth]);
            remove_directory_itself(walk);
            if (depth == 0) {
                return !directory_link_left;
            }
            --depth;
            truncate_removal_path(walk, walk->level_path_lengths[depth]);
            have_entry = FindNextFileW(walk->open_searches[depth], &walk->found_entry) != 0;
            continue;
        }
        const DWORD attributes = walk->found_entry.dwFileAttributes;
        if (!is_dot_entry(walk->found_entry.cFileName) && append_removal_component(walk, walk->found_entry.cFileName)) {
            const bool plain_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
            if (plain_directory && depth + 1 < REMOVAL_DEPTH_LIMIT) {
                HANDLE search = open_search(walk);
                if (search != INVALID_HANDLE_VALUE) {
                    ++depth;
                    walk->open_searches[depth] = search;
                    walk->level_path_lengths[depth] = walk->path_length;
                    continue;  // found_entry holds the first entry of the new level
                }
                remove_directory_itself(walk);
            } else if (!plain_directory && !remove_leaf(walk, attributes) &&
                       (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                directory_link_left = true;
            }
        }
        truncate_removal_path(walk, walk->level_path_lengths[depth]);
        have_entry = FindNextFileW(walk->open_searches[depth], &walk->found_entry) != 0;
    }
}

// The shell cannot reach paths beyond MAX_PATH, so the file API goes first. Returns true when
// the walk ran and left no link to a directory behind. A walk already running on the other
// thread is not joined; that thread's attempt stands for this one, and the retries go on.
bool remove_tree_with_file_api() {
    if (InterlockedExchange(&tree_walk_running, 1) != 0) {
        return false;
    }
    start_removal_path(&own_removal, target_directory);
    const bool no_link_left = remove_tree(&own_removal);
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

// Every attempt first checks that the path still names the directory this run created: one
// swapped for a link or junction, or for another directory, is left alone with all it holds.
void delete_run_directory() {
    release_run_directory_hold();  // the hold keeps the directory itself from going
    for (int attempt = 0; attempt <= DELETION_RETRIES; ++attempt) {
        if (attempt > 0) {
            if (!target_directory_remains()) {
                return;
            }
            Sleep(DELETION_PAUSE_MS);
        }
        if (!target_is_run_directory()) {
            return;
        }
        attempt_deletion();
    }
}

void remove_unfinished_run() {
    if (cleanup_has_begun()) {
        return;
    }
    delete_run_directory();
}

void remove_leftover_tree(const wchar_t* path, const directory_identity& identity) {
    directory_identity found;
    if (!read_plain_directory_identity(path, &found) || !same_directory(found, identity)) {
        return;
    }
    start_removal_path(&sweep_removal, path);
    remove_tree(&sweep_removal);
}

void cleanup_target(DWORD child_grace_ms) {
    // First, so that the extraction creates nothing more while the tree goes.
    raise_flag(cleanup_begun);
    // A child being started is shared within the start's time; a failed start ends the
    // process, so the wait is bounded by the grace time rather than left open.
    for (DWORD waited = 0; flag_is_raised(child_starting) && waited < child_grace_ms;
         waited += CHILD_START_POLL_MS) {
        Sleep(CHILD_START_POLL_MS);
    }
    HANDLE process = InterlockedExchangePointer(&child_process, nullptr);
    if (process != nullptr) {
        bool ended = WaitForSingleObject(process, child_grace_ms) == WAIT_OBJECT_0;
        if (!ended) {
            TerminateProcess(process, INTERRUPTED_EXIT_CODE);
            ended = WaitForSingleObject(process, TERMINATION_WAIT_MS) == WAIT_OBJECT_0;
        }
        DWORD exit_code = 0;
        if (ended && GetExitCodeProcess(process, &exit_code)) {
            publish_child_exit_code(exit_code);
        }
        CloseHandle(process);
    }
    if (!flag_is_raised(cleanup_armed)) {
        return;
    }
    delete_run_directory();
}
