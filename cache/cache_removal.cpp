// Claims and removals inside the cache, through the launcher's tree removal that never
// follows a link.
#include "cache/cache_removal.h"

#include <wchar.h>

#include "cleanup/run_cleanup.h"
#include "cleanup/run_directory.h"
#include "support/bounded_string.h"
#include "support/code_units.h"

namespace {

constexpr DWORD CLAIM_ACCESS = DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Listings may share the directory, as the removal's own walk does; a hold, which does not let
// others delete, makes the claim fail, and the claim makes a later hold fail.
constexpr DWORD CLAIM_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD DIRECTORY_OPEN_FLAGS = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr size_t REMOVAL_PATH_CHARS = 4096;
constexpr size_t LISTING_BYTES = 64 * 1024;

alignas(FILE_ID_BOTH_DIR_INFO) unsigned char listing[LISTING_BYTES];
wchar_t entry_path_buffer[REMOVAL_PATH_CHARS];

bool is_dot_name(const wchar_t* name, size_t length) {
    return (length == 1 && name[0] == DOT) || (length == 2 && name[0] == DOT && name[1] == DOT);
}

// One entry of the claimed directory: a plain directory as a tree of its own, anything else
// (a file, a link, a junction) as itself.
void remove_entry(const wchar_t* path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (directory && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        directory_identity identity;
        if (read_plain_directory_identity(path, &identity)) {
            remove_leftover_tree(path, identity);
        }
    } else if (directory) {
        RemoveDirectoryW(path);
    } else {
        DeleteFileW(path);
    }
}

// The claimed directory's own entries are read through the claim: an open of its path for a
// listing would meet the claim's delete access and fail.
void remove_entries_through_claim(const wchar_t* path, HANDLE claim) {
    FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(claim, request, listing, sizeof listing)) {
        request = FileIdBothDirectoryInfo;
        for (size_t offset = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(listing + offset);
            const size_t name_length = entry->FileNameLength / sizeof(wchar_t);
            const size_t path_length = wcslen(path);
            if (!is_dot_name(entry->FileName, name_length) && path_length + 1 + name_length < REMOVAL_PATH_CHARS) {
                copy_wide_bounded(entry_path_buffer, path, REMOVAL_PATH_CHARS);
                entry_path_buffer[path_length] = BACKSLASH;
                wmemcpy(entry_path_buffer + path_length + 1, entry->FileName, name_length);
                entry_path_buffer[path_length + 1 + name_length] = 0;
                remove_entry(entry_path_buffer, entry->FileAttributes);
            }
            if (entry->NextEntryOffset == 0) {
                break;
            }
            offset += entry->NextEntryOffset;
        }
    }
}

}  // namespace

HANDLE claim_directory(const wchar_t* path) {
    const HANDLE claim = CreateFileW(path, CLAIM_ACCESS, CLAIM_SHARING, /*security attributes*/ nullptr, OPEN_EXISTING,
                                     DIRECTORY_OPEN_FLAGS, /*template*/ nullptr);
    if (claim == INVALID_HANDLE_VALUE) {
        return INVALID_HANDLE_VALUE;
    }
    directory_identity identity;
    if (!identity_of_plain_directory(claim, &identity)) {
        CloseHandle(claim);
        return INVALID_HANDLE_VALUE;
    }
    return claim;
}

// The directory itself goes by its handle, marked for deletion when the claim closes. Where
// the platform does not take the mark, the emptied directory is removed by its path after the
// claim: a removal that only ever takes an empty directory, or a link as itself.
void remove_claimed_directory(const wchar_t* path, HANDLE claim) {
    directory_identity identity;
    bool marked = false;
    if (identity_of_plain_directory(claim, &identity)) {
        remove_entries_through_claim(path, claim);
        FILE_DISPOSITION_INFO disposition = {};
        disposition.DeleteFile = TRUE;
        marked = SetFileInformationByHandle(claim, FileDispositionInfo, &disposition, sizeof disposition) != 0;
    }
    CloseHandle(claim);
    if (!marked) {
        RemoveDirectoryW(path);
    }
}
