// The leftover sweep: the liveness test of a name's parent id, the exclusive claim that tells that no run holds the directory, and the bounded walk over the temp directory.
#include "cleanup/leftover_sweep.h"

#include <wchar.h>

#include "cleanup/run_cleanup.h"
#include "cleanup/run_directory.h"
#include "paths/run_directory_name.h"
#include "support/bounded_string.h"
#include "support/code_units.h"
#include "support/run_state.h"

namespace {

constexpr wchar_t ANY_REST[] = L"*";
constexpr size_t SWEEP_PATH_CHARS = TARGET_DIRECTORY_CHARS + RUN_DIRECTORY_NAME_CHARS;

wchar_t sweep_path[SWEEP_PATH_CHARS];
WIN32_FIND_DATAW sweep_entry;

// A process that cannot be opened for another reason than not existing (another user's, a
// protected one) counts as alive; so does every id whose process has not ended: a reused id
// that names another program keeps the directory too.
bool process_may_be_alive(DWORD process_id) {
    HANDLE process = OpenProcess(SYNCHRONIZE, /*inherit*/ FALSE, process_id);
    if (process == nullptr) {
        return GetLastError() != ERROR_INVALID_PARAMETER;
    }
    const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

// Opens the directory itself for deletion with no sharing: this fails while any process holds
// it open (every run holds its own for its whole life), and a link or junction opens as itself
// and is refused. Fills the identity of the directory so claimed.
bool claim_leftover(const wchar_t* path, directory_identity* identity) {
    const HANDLE claim = CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES, /*sharing*/ 0, /*security attributes*/ nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                     /*template*/ nullptr);
    if (claim == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool plain = identity_of_plain_directory(claim, identity);
    CloseHandle(claim);
    return plain;
}

// The directory that holds target_directory into sweep_path, and the offset of the own name.
bool start_sweep_path(size_t* own_name_offset) {
    copy_wide_bounded(sweep_path, target_directory, SWEEP_PATH_CHARS);
    wchar_t* last_backslash = wcsrchr(sweep_path, BACKSLASH);
    if (last_backslash == nullptr || last_backslash == sweep_path) {
        return false;
    }
    *own_name_offset = static_cast<size_t>(last_backslash - sweep_path) + 1;
    *last_backslash = 0;
    return true;
}

bool is_plain_directory_entry(const WIN32_FIND_DATAW& entry) {
    return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

void start_leftover_sweep() {
    size_t own_name_offset = 0;
    if (!start_sweep_path(&own_name_offset)) {
        return;
    }
    const wchar_t* own_name = target_directory + own_name_offset;
    const size_t directory_length = wcslen(sweep_path);
    wchar_t name_prefix[RUN_DIRECTORY_NAME_CHARS];
    run_directory_name_prefix(name_prefix);
    append_wide_char_bounded(sweep_path, BACKSLASH, SWEEP_PATH_CHARS);
    append_wide_bounded(sweep_path, name_prefix, SWEEP_PATH_CHARS);
    append_wide_bounded(sweep_path, ANY_REST, SWEEP_PATH_CHARS);
    HANDLE search = FindFirstFileExW(sweep_path, FindExInfoBasic, &sweep_entry, FindExSearchNameMatch,
                                     /*filter*/ nullptr, /*flags*/ 0);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    unsigned removed = 0;
    for (unsigned examined = 0; examined < SWEEP_NAMES_LIMIT && removed < SWEEP_REMOVALS_LIMIT && !cleanup_has_begun();
         ++examined) {
        DWORD parent_id = 0;
        if (is_plain_directory_entry(sweep_entry) && wcscmp(sweep_entry.cFileName, own_name) != 0 &&
            parse_run_directory_name(sweep_entry.cFileName, &parent_id) && parent_id != GetCurrentProcessId() &&
            !process_may_be_alive(parent_id)) {
            sweep_path[directory_length] = 0;
            append_wide_char_bounded(sweep_path, BACKSLASH, SWEEP_PATH_CHARS);
            append_wide_bounded(sweep_path, sweep_entry.cFileName, SWEEP_PATH_CHARS);
            directory_identity identity;
            if (claim_leftover(sweep_path, &identity)) {
                remove_leftover_tree(sweep_path, identity);
                ++removed;
            }
        }
        if (!FindNextFileW(search, &sweep_entry)) {
            break;
        }
    }
    FindClose(search);
}
