// Claims and removals inside the cache: directories opened as themselves and listed through
// their own handles, files removed only where they are what their name says, never through a
// link, and each directory deleted by its handle once it is empty.
#include "cache/cache_removal.h"

#include <wchar.h>

#include "cleanup/run_directory.h"
#include "support/bounded_string.h"
#include "support/code_units.h"

namespace {

constexpr DWORD CLAIM_ACCESS = DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Listings may share the directory; a hold, which does not let others delete, makes the claim
// fail, and the claim makes a later hold fail.
constexpr DWORD CLAIM_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD ANY_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD OPEN_AS_ITSELF_FLAGS = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr size_t REMOVAL_PATH_CHARS = 4096;
// Payload names have at most 1023 units, so a build is never deeper than this.
constexpr unsigned REMOVAL_DEPTH_LIMIT = 512;
constexpr size_t LISTING_BYTES = 16 * 1024;
constexpr DWORD FINAL_PATH_FLAGS = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;

bool is_dot_name(const wchar_t* name, size_t length) {
    return (length == 1 && name[0] == DOT) || (length == 2 && name[0] == DOT && name[1] == DOT);
}

// The handle's final path, the platform's own spelling; false when it cannot be had or fit.
bool final_path_of(HANDLE handle, wchar_t* path) {
    const DWORD length = GetFinalPathNameByHandleW(handle, path, REMOVAL_PATH_CHARS, FINAL_PATH_FLAGS);
    return length > 0 && length < REMOVAL_PATH_CHARS;
}

// True when the file at `path` is the entry `name` of the directory whose final path is given,
// and not a link that leads elsewhere: Wine lists a link to a file as that file, and deleting
// it there deletes what it points to.
bool is_file_itself(const wchar_t* path, const wchar_t* directory_final_path, const wchar_t* name) {
    const HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES, ANY_SHARING, /*security attributes*/ nullptr,
                                    OPEN_EXISTING, OPEN_AS_ITSELF_FLAGS, /*template*/ nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    wchar_t found[REMOVAL_PATH_CHARS];
    const bool read = final_path_of(file, found);
    CloseHandle(file);
    const size_t directory_length = wcslen(directory_final_path);
    return read && _wcsnicmp(found, directory_final_path, directory_length) == 0 &&
           found[directory_length] == BACKSLASH && _wcsicmp(found + directory_length + 1, name) == 0;
}

void remove_directory_contents(HANDLE directory, const wchar_t* path, unsigned depth);

// Opens a plain directory below the one being removed as itself, empties it and deletes it.
void remove_subdirectory(const wchar_t* path, unsigned depth) {
    const HANDLE directory = CreateFileW(path, CLAIM_ACCESS, ANY_SHARING, /*security attributes*/ nullptr,
                                         OPEN_EXISTING, OPEN_AS_ITSELF_FLAGS, /*template*/ nullptr);
    if (directory == INVALID_HANDLE_VALUE) {
        return;
    }
    remove_claimed_directory(path, directory, depth);
}

void remove_entry(const wchar_t* path, const wchar_t* name, DWORD attributes, const wchar_t* directory_final_path,
                  unsigned depth) {
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (directory && !link) {
        remove_subdirectory(path, depth + 1);
        return;
    }
    if (directory) {
        RemoveDirectoryW(path);  // a link or junction to a directory: itself only
        return;
    }
    if (!link && !is_file_itself(path, directory_final_path, name)) {
        return;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    DeleteFileW(path);
}

// Removes every entry that the handle's listing shows, each by its path below `path`.
void remove_directory_contents(HANDLE directory, const wchar_t* path, unsigned depth) {
    wchar_t directory_final_path[REMOVAL_PATH_CHARS];
    if (depth > REMOVAL_DEPTH_LIMIT || !final_path_of(directory, directory_final_path)) {
        return;
    }
    auto* listing = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, LISTING_BYTES));
    auto* entry_path = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, REMOVAL_PATH_CHARS * sizeof(wchar_t)));
    if (listing == nullptr || entry_path == nullptr) {
        return;  // the process ends soon; what stays is left to a later start
    }
    const size_t path_length = wcslen(path);
    FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(directory, request, listing, LISTING_BYTES)) {
        request = FileIdBothDirectoryInfo;
        for (size_t offset = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(listing + offset);
            const size_t name_length = entry->FileNameLength / sizeof(wchar_t);
            if (!is_dot_name(entry->FileName, name_length) && path_length + 1 + name_length < REMOVAL_PATH_CHARS) {
                wmemcpy(entry_path, path, path_length);
                entry_path[path_length] = BACKSLASH;
                wmemcpy(entry_path + path_length + 1, entry->FileName, name_length);
                entry_path[path_length + 1 + name_length] = 0;
                remove_entry(entry_path, entry_path + path_length + 1, entry->FileAttributes, directory_final_path,
                             depth);
            }
            if (entry->NextEntryOffset == 0) {
                break;
            }
            offset += entry->NextEntryOffset;
        }
    }
    HeapFree(GetProcessHeap(), 0, entry_path);
    HeapFree(GetProcessHeap(), 0, listing);
}

}  // namespace

HANDLE claim_directory(const wchar_t* path) {
    const HANDLE claim = CreateFileW(path, CLAIM_ACCESS, CLAIM_SHARING, /*security attributes*/ nullptr, OPEN_EXISTING,
                                     OPEN_AS_ITSELF_FLAGS, /*template*/ nullptr);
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

// The directory itself goes by its handle, marked for deletion when it closes. Where the
// platform does not take the mark, the emptied directory is removed by its path after the
// close: a removal that only ever takes an empty directory, or a link as itself.
void remove_claimed_directory(const wchar_t* path, HANDLE claim, unsigned depth) {
    directory_identity identity;
    bool marked = false;
    if (identity_of_plain_directory(claim, &identity)) {
        remove_directory_contents(claim, path, depth);
        FILE_DISPOSITION_INFO disposition = {};
        disposition.DeleteFile = TRUE;
        marked = SetFileInformationByHandle(claim, FileDispositionInfo, &disposition, sizeof disposition) != 0;
    }
    CloseHandle(claim);
    if (!marked) {
        RemoveDirectoryW(path);
    }
}
