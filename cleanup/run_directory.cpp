// The hold on the run's directory, its mark and the identity checks that keep every deletion to
// the directory this run created.
#include "cleanup/run_directory.h"

#include <string.h>

#include "cleanup/tree_deletion.h"
#include "support/fatal.h"

namespace {

// Listing access makes the hold count in every sharing check; delete sharing is left out, so
// nobody can remove or rename the directory, and an exclusive open of it fails, while the
// hold is open.
constexpr DWORD HOLD_ACCESS = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD HOLD_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE;
// A directory opens only with backup semantics; a link or junction opens as itself.
constexpr DWORD DIRECTORY_OPEN_FLAGS = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr DWORD ANY_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool plain_directory_kind(DWORD attributes) {
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_DIRECTORY;
}

}  // namespace

bool is_plain_directory(HANDLE directory) {
    FILE_ATTRIBUTE_TAG_INFO kind;
    return GetFileInformationByHandleEx(directory, FileAttributeTagInfo, &kind, sizeof kind) &&
           plain_directory_kind(kind.FileAttributes);
}

bool read_directory_mark(HANDLE directory, directory_mark* mark) {
    DWORD attributes = 0;
    return read_file_id_and_kind(directory, &mark->file_id, &attributes) && plain_directory_kind(attributes) &&
           GetFileInformationByHandleEx(directory, FileNameInfo, mark->name_record, sizeof mark->name_record);
}

bool bears_mark(HANDLE directory, const directory_mark& mark, unsigned char* name_record, size_t record_bytes) {
    LONGLONG file_id = 0;
    DWORD attributes = 0;
    if (!read_file_id_and_kind(directory, &file_id, &attributes) || file_id != mark.file_id ||
        !GetFileInformationByHandleEx(directory, FileNameInfo, name_record, static_cast<DWORD>(record_bytes))) {
        return false;
    }
    const auto* found = reinterpret_cast<const FILE_NAME_INFO*>(name_record);
    const auto* marked = reinterpret_cast<const FILE_NAME_INFO*>(mark.name_record);
    return found->FileNameLength == marked->FileNameLength &&
           memcmp(found->FileName, marked->FileName, found->FileNameLength) == 0;
}

bool identity_of_plain_directory(HANDLE directory, directory_identity* identity) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(directory, &information) || !plain_directory_kind(information.dwFileAttributes)) {
        return false;
    }
    identity->volume_serial = information.dwVolumeSerialNumber;
    identity->index_high = information.nFileIndexHigh;
    identity->index_low = information.nFileIndexLow;
    return true;
}

// Without the hold the sweep of another start could take a live run's directory once its
// parent has ended, and without the mark no cleanup could tell this run's directory from
// what its path names later: such a run does not start. Removing by path takes an empty
// directory (the parent's, just made) or a link itself, never a tree (the child's). A child's
// hold keeps the directory only; it deletes nothing, so it needs no mark.
void hold_run_directory(hold_purpose purpose) {
    const HANDLE hold = CreateFileW(target_directory, HOLD_ACCESS, HOLD_SHARING, /*security attributes*/ nullptr,
                                    OPEN_EXISTING, DIRECTORY_OPEN_FLAGS, /*template*/ nullptr);
    const bool held = hold != INVALID_HANDLE_VALUE && (purpose == hold_purpose::mark_for_deletion
                                                          ? read_directory_mark(hold, &run_directory_mark)
                                                          : is_plain_directory(hold));
    if (!held) {
        const DWORD error = hold == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_DIRECTORY;
        if (hold != INVALID_HANDLE_VALUE) {
            CloseHandle(hold);
        }
        RemoveDirectoryW(target_directory);  // not examined: what may stay is empty
        fatal_system_error(MESSAGE_RUN_DIRECTORY_NOT_HELD, error);
    }
    if (purpose == hold_purpose::mark_for_deletion) {
        raise_flag(run_directory_marked);
    }
    HANDLE earlier = InterlockedExchangePointer(&run_directory_hold, hold);
    if (earlier != nullptr) {
        CloseHandle(earlier);
    }
}

void release_run_directory_hold() {
    HANDLE hold = InterlockedExchangePointer(&run_directory_hold, nullptr);
    if (hold != nullptr) {
        CloseHandle(hold);
    }
}

bool read_plain_directory_identity(const wchar_t* path, directory_identity* identity) {
    // Attribute access alone takes part in no sharing check, so a held directory opens too.
    const HANDLE directory = CreateFileW(path, FILE_READ_ATTRIBUTES, ANY_SHARING, /*security attributes*/ nullptr,
                                         OPEN_EXISTING, DIRECTORY_OPEN_FLAGS, /*template*/ nullptr);
    if (directory == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool plain = identity_of_plain_directory(directory, identity);
    CloseHandle(directory);
    return plain;
}
