// Claims and removals inside the cache, through the launcher's tree removal that never
// follows a link.
#include "cache/cache_removal.h"

#include "child/cleanup.h"
#include "support/run_directory.h"

namespace {

constexpr DWORD CLAIM_ACCESS = DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Listings may share the directory, as the removal's own walk does; a hold, which does not let
// others delete, makes the claim fail, and the claim makes a later hold fail.
constexpr DWORD CLAIM_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD DIRECTORY_OPEN_FLAGS = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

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

// The directory itself goes by its handle, marked for deletion when the claim closes, so that
// the path is never opened again for it: it may name something else by then.
void remove_claimed_directory(const wchar_t* path, HANDLE claim) {
    directory_identity identity;
    if (identity_of_plain_directory(claim, &identity)) {
        remove_leftover_tree(path, identity);
        FILE_DISPOSITION_INFO disposition = {};
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(claim, FileDispositionInfo, &disposition, sizeof disposition);
    }
    CloseHandle(claim);
}
