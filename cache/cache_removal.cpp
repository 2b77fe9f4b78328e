// Claims and removals inside the cache: a directory opened as itself, without delete sharing,
// and emptied and deleted through the run's own deletion, which enters no link.
#include "cache/cache_removal.h"

#include <wchar.h>

#include "cleanup/run_directory.h"
#include "cleanup/tree_deletion.h"

namespace {

// Listings may share the directory; a hold, which does not let others delete, makes the claim
// fail, and the claim makes a later hold fail.
constexpr DWORD CLAIM_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE;

constexpr DWORD ANY_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD KIND_ATTRIBUTES = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

// One walk at a time: a cached start removes on its main thread only.
tree_deletion cache_walk;
deletion_level name_listing;

}  // namespace

HANDLE claim_directory(const wchar_t* path) {
    const HANDLE claim = open_directory_for_deletion(path, CLAIM_SHARING);
    if (claim == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    directory_identity identity;
    if (!identity_of_plain_directory(claim, &identity)) {
        CloseHandle(claim);
        return INVALID_HANDLE_VALUE;
    }
    return claim;
}

void remove_claimed_directory(HANDLE claim) {
    delete_directory_tree(claim, &cache_walk);  // best effort: what stays goes at a later start
    CloseHandle(claim);
}

void remove_unused_directories(const wchar_t* name_directory, const wchar_t* kept_name) {
    const HANDLE directory = CreateFileW(name_directory, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                         ANY_SHARING, /*security attributes*/ nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, /*template*/ nullptr);
    if (directory == INVALID_HANDLE_VALUE) {
        return;
    }
    BY_HANDLE_FILE_INFORMATION information;
    size_t name_length = 0;
    if (!GetFileInformationByHandle(directory, &information) ||
        !read_object_name(&cache_walk, directory, &name_length)) {
        CloseHandle(directory);
        return;
    }
    name_listing.directory = directory;
    name_listing.attributes = information.dwFileAttributes;
    name_listing.next_record = 0xFFFFFFFF;
    name_listing.listing_read = false;
    name_listing.listing_ended = false;
    const size_t kept_length = wcslen(kept_name);
    listed_entry entry;
    while (next_listed_entry(&name_listing, /*mask*/ nullptr, &entry)) {
        if ((entry.attributes & KIND_ATTRIBUTES) != FILE_ATTRIBUTE_DIRECTORY ||
            (entry.name_length == kept_length && wmemcmp(entry.name, kept_name, kept_length) == 0)) {
            continue;
        }
        // A deletion takes the walk's name buffer for its own names: the name directory's is
        // read again before each claim.
        if (!read_object_name(&cache_walk, directory, &name_length)) {
            break;
        }
        name_listing.name_length = name_length;
        bool refused = false;
        const HANDLE claim = open_listed_entry(&cache_walk, name_listing, entry, DELETION_DIRECTORY_ACCESS,
                                               CLAIM_SHARING, &refused);
        if (claim != nullptr) {
            remove_claimed_directory(claim);
        }
    }
    CloseHandle(directory);
}
