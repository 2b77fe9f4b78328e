// The leftover sweep on a thread of its own: the liveness test of a name's parent id, the
// exclusive claim that tells that no run holds a directory, and the bounded walk over the temp
// directory's run directories, each deleted by the walk that cannot leave it.
#include "cleanup/leftover_sweep.h"

#include <wchar.h>

#include "cleanup/tree_deletion.h"
#include "paths/run_directory_name.h"
#include "support/bounded_string.h"
#include "support/code_units.h"
#include "support/run_state.h"

namespace {

constexpr wchar_t ANY_REST[] = L"*";
constexpr DWORD ANY_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The sweep's thread needs little stack: its state is static.
constexpr SIZE_T SWEEP_STACK_BYTES = 64 * 1024;

wchar_t temp_path[TARGET_DIRECTORY_CHARS];
wchar_t name_mask[RUN_DIRECTORY_NAME_CHARS];
wchar_t candidate_name[RUN_DIRECTORY_NAME_CHARS];
// The temp directory's listing, and the walk that deletes a claimed leftover.
deletion_level temp_listing;
tree_deletion sweep_walk;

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

// The directory that holds target_directory into temp_path; the own name's offset in
// target_directory.
bool find_temp_path(size_t* own_name_offset) {
    copy_wide_bounded(temp_path, target_directory, TARGET_DIRECTORY_CHARS);
    wchar_t* last_backslash = wcsrchr(temp_path, BACKSLASH);
    if (last_backslash == nullptr || last_backslash == temp_path) {
        return false;
    }
    *own_name_offset = static_cast<size_t>(last_backslash - temp_path) + 1;
    *last_backslash = 0;
    return true;
}

// A listed entry with a run directory's name, of an ended parent, and not this run's own.
bool is_leftover_candidate(const listed_entry& entry, const wchar_t* own_name) {
    if ((entry.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != FILE_ATTRIBUTE_DIRECTORY ||
        entry.name_length + 1 > RUN_DIRECTORY_NAME_CHARS) {
        return false;
    }
    wmemcpy(candidate_name, entry.name, entry.name_length);
    candidate_name[entry.name_length] = 0;
    DWORD parent_id = 0;
    return wcscmp(candidate_name, own_name) != 0 && parse_run_directory_name(candidate_name, &parent_id) &&
           parent_id != GetCurrentProcessId() && !process_may_be_alive(parent_id);
}

// The claim opens the leftover for deletion with no sharing at all: it fails while any process
// holds the directory open (every run holds its own for its whole life). The claim is the
// handle that the walk deletes through.
DWORD WINAPI sweep_leftovers(void*) {
    size_t own_name_offset = 0;
    if (!find_temp_path(&own_name_offset)) {
        return 0;
    }
    const wchar_t* own_name = target_directory + own_name_offset;
    const HANDLE temp = CreateFileW(temp_path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, ANY_SHARING,
                                    /*security attributes*/ nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, /*template*/ nullptr);
    if (temp == INVALID_HANDLE_VALUE) {
        return 0;
    }
    // The attributes alone: the whole record would add a volume query, a round trip to the
    // mount manager under Wine, while the child starts beside this thread.
    FILE_ATTRIBUTE_TAG_INFO kind;
    size_t temp_name_length = 0;
    if (!GetFileInformationByHandleEx(temp, FileAttributeTagInfo, &kind, sizeof kind) ||
        !read_object_name(&sweep_walk, temp, &temp_name_length)) {
        CloseHandle(temp);
        return 0;
    }
    run_directory_name_prefix(name_mask);
    append_wide_bounded(name_mask, ANY_REST, RUN_DIRECTORY_NAME_CHARS);
    temp_listing.directory = temp;
    temp_listing.attributes = kind.FileAttributes;
    temp_listing.name_length = temp_name_length;
    temp_listing.next_record = 0xFFFFFFFF;
    temp_listing.listing_read = false;
    temp_listing.listing_ended = false;
    unsigned removed = 0;
    listed_entry entry;
    for (unsigned examined = 0; examined < SWEEP_NAMES_LIMIT && removed < SWEEP_REMOVALS_LIMIT && !cleanup_has_begun() &&
                                next_listed_entry(&temp_listing, name_mask, &entry);
         ++examined) {
        if (!is_leftover_candidate(entry, own_name)) {
            continue;
        }
        // A deletion takes the walk's name buffer for its own names: the temp directory's is
        // read again before each claim.
        bool refused = false;
        if (!read_object_name(&sweep_walk, temp, &temp_name_length)) {
            break;
        }
        temp_listing.name_length = temp_name_length;
        const HANDLE claim = open_listed_entry(&sweep_walk, temp_listing, entry, DELETION_DIRECTORY_ACCESS,
                                               /*sharing*/ 0, &refused);
        if (claim == nullptr) {
            continue;
        }
        delete_directory_tree(claim, &sweep_walk);
        CloseHandle(claim);
        ++removed;
    }
    CloseHandle(temp);
    return 0;
}

}  // namespace

void start_leftover_sweep() {
    prepare_tree_deletion();  // here, so that the sweep's thread never loads a library
    const HANDLE thread = CreateThread(/*security attributes*/ nullptr, SWEEP_STACK_BYTES, sweep_leftovers,
                                       /*parameter*/ nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, /*thread id*/ nullptr);
    if (thread != nullptr) {
        CloseHandle(thread);
    }
}
