// The handle-relative tree deletion: the system functions it finds in ntdll, the listing read
// through a directory's handle, the checked open of each listed entry, the deletion through an
// entry's own handle, the helper threads that delete a large tree's files side by side, and the
// walk down and up the levels without recursion.
#include "cleanup/tree_deletion.h"

#include <winternl.h>
#include <wchar.h>

#include "support/code_units.h"
#include "support/run_state.h"
#include "support/shell_functions.h"

namespace {

using create_file_function = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                              PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using query_information_function = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
using query_directory_function = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID,
                                                  ULONG, FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING, BOOLEAN);

// The values of the native interface that the platform headers leave out.
constexpr FILE_INFORMATION_CLASS ID_BOTH_DIRECTORY_LISTING = static_cast<FILE_INFORMATION_CLASS>(37);
constexpr FILE_INFORMATION_CLASS FILE_INTERNAL_INFORMATION_CLASS = static_cast<FILE_INFORMATION_CLASS>(6);
constexpr FILE_INFORMATION_CLASS FILE_ATTRIBUTE_TAG_INFORMATION_CLASS = static_cast<FILE_INFORMATION_CLASS>(35);
constexpr ULONG OPEN_EXISTING_ONLY = 1;  // FILE_OPEN
constexpr ULONG OPEN_AS_ITSELF = 0x00200000;  // FILE_OPEN_REPARSE_POINT: a link opens as the link
constexpr ULONG OPEN_FOR_BACKUP = 0x00004000;  // FILE_OPEN_FOR_BACKUP_INTENT: directories open too
constexpr ULONG OPEN_SYNCHRONOUS = 0x00000020;  // FILE_SYNCHRONOUS_IO_NONALERT
constexpr NTSTATUS STATUS_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS STATUS_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
constexpr FILE_INFO_BY_HANDLE_CLASS DISPOSITION_EX_CLASS = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr ULONG DISPOSITION_DELETE = 0x1;
constexpr ULONG DISPOSITION_POSIX_SEMANTICS = 0x2;  // the name goes at once, not at the last close
constexpr ULONG DISPOSITION_IGNORE_READ_ONLY = 0x10;
constexpr ULONG NO_RECORD = 0xFFFFFFFF;

constexpr ACCESS_MASK ENTRY_ACCESS = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK DIRECTORY_ACCESS = DELETION_DIRECTORY_ACCESS;
constexpr DWORD ANY_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD DIRECTORY_OPEN_FLAGS = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr DWORD KIND_ATTRIBUTES = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

struct disposition_ex {
    ULONG flags;
};

// Written once, by whichever thread looks first; the others wait for that look.
create_file_function create_file = nullptr;
query_information_function query_information = nullptr;
query_directory_function query_directory = nullptr;
INIT_ONCE native_function_search = INIT_ONCE_STATIC_INIT;
// Raised once the platform has refused the extended disposition (older systems, Wine).
shared_flag disposition_ex_refused;

BOOL CALLBACK search_native_functions(INIT_ONCE*, void*, void**) {
    create_file = reinterpret_cast<create_file_function>(find_system_function(L"ntdll.dll", "NtCreateFile"));
    query_information = reinterpret_cast<query_information_function>(
        find_system_function(L"ntdll.dll", "NtQueryInformationFile"));
    query_directory = reinterpret_cast<query_directory_function>(
        find_system_function(L"ntdll.dll", "NtQueryDirectoryFile"));
    return TRUE;
}

bool find_native_functions() {
    InitOnceExecuteOnce(&native_function_search, search_native_functions, /*parameter*/ nullptr,
                        /*context*/ nullptr);
    return create_file != nullptr && query_information != nullptr && query_directory != nullptr;
}

UNICODE_STRING counted_name(const wchar_t* name, size_t length) {
    UNICODE_STRING counted;
    counted.Buffer = const_cast<wchar_t*>(name);
    counted.Length = static_cast<USHORT>(length * sizeof(wchar_t));
    counted.MaximumLength = counted.Length;
    return counted;
}

// Opens the name relative to the directory, a link as itself. Null when it fails; `missing`
// tells that nothing of that name is there.
HANDLE open_relative(HANDLE directory, const wchar_t* name, size_t length, ACCESS_MASK access, DWORD sharing,
                     bool* missing) {
    UNICODE_STRING counted = counted_name(name, length);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &counted, /*attributes*/ 0, directory, /*security*/ nullptr);
    IO_STATUS_BLOCK status_block;
    HANDLE opened = nullptr;
    const NTSTATUS status = create_file(&opened, access, &attributes, &status_block, /*allocation size*/ nullptr,
                                        /*file attributes*/ 0, sharing, OPEN_EXISTING_ONLY,
                                        OPEN_AS_ITSELF | OPEN_FOR_BACKUP | OPEN_SYNCHRONOUS, /*extended*/ nullptr, 0);
    *missing = status == STATUS_NAME_NOT_FOUND || status == STATUS_PATH_NOT_FOUND;
    return status >= 0 ? opened : nullptr;
}

}  // namespace

bool read_file_id_and_kind(HANDLE object, LONGLONG* file_id, DWORD* attributes) {
    if (!find_native_functions()) {
        return false;
    }
    IO_STATUS_BLOCK status_block;
    LARGE_INTEGER index;
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (query_information(object, &status_block, &index, sizeof index, FILE_INTERNAL_INFORMATION_CLASS) < 0 ||
        query_information(object, &status_block, &tag, sizeof tag, FILE_ATTRIBUTE_TAG_INFORMATION_CLASS) < 0) {
        return false;
    }
    *file_id = index.QuadPart;
    *attributes = tag.FileAttributes;
    return true;
}

namespace {

bool is_dot_name(const wchar_t* name, size_t length) {
    return (length == 1 && name[0] == L'.') || (length == 2 && name[0] == L'.' && name[1] == L'.');
}

bool same_name(const wchar_t* one, size_t one_length, const wchar_t* other, size_t other_length) {
    return CompareStringOrdinal(one, static_cast<int>(one_length), other, static_cast<int>(other_length),
                                /*ignore case*/ TRUE) == CSTR_EQUAL;
}

// Appends a backslash and the name to the walk's name after `length` units; false when it
// does not fit.
bool append_name(tree_deletion* walk, size_t length, const wchar_t* name, size_t name_length, size_t* total) {
    const bool at_root = length == 1 && walk->name[0] == BACKSLASH;
    const size_t start = at_root ? length : length + 1;
    if (start + name_length + 1 > OBJECT_NAME_CHARS) {
        return false;
    }
    walk->name[length] = BACKSLASH;
    wmemcpy(walk->name + start, name, name_length);
    walk->name[start + name_length] = 0;
    *total = start + name_length;
    return true;
}

// The extended disposition deletes the name at once and a read-only file too; where the
// platform lacks it, the plain one, with the read-only attribute taken off first if need be.
bool delete_through_handle(HANDLE object, DWORD attributes) {
    if (!flag_is_raised(disposition_ex_refused)) {
        disposition_ex request = {DISPOSITION_DELETE | DISPOSITION_POSIX_SEMANTICS | DISPOSITION_IGNORE_READ_ONLY};
        if (SetFileInformationByHandle(object, DISPOSITION_EX_CLASS, &request, sizeof request)) {
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) {
            return false;
        }
        raise_flag(disposition_ex_refused);
    }
    FILE_DISPOSITION_INFO request = {TRUE};
    if (SetFileInformationByHandle(object, FileDispositionInfo, &request, sizeof request)) {
        return true;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0 || GetLastError() != ERROR_ACCESS_DENIED) {
        return false;
    }
    FILE_BASIC_INFO basic = {};  // times of zero stay as they are
    basic.FileAttributes = (attributes & ~FILE_ATTRIBUTE_READONLY) != 0 ? attributes & ~FILE_ATTRIBUTE_READONLY
                                                                          : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(object, FileBasicInfo, &basic, sizeof basic) &&
           SetFileInformationByHandle(object, FileDispositionInfo, &request, sizeof request);
}

// Whether the object's name on its volume is the directory's name and the listed name.
bool named_as_listed(const FILE_NAME_INFO* record, const wchar_t* directory_name, size_t directory_name_length,
                     const listed_entry& entry) {
    const wchar_t* found = record->FileName;
    const size_t found_length = record->FileNameLength / sizeof(wchar_t);
    const bool at_root = directory_name_length == 1 && directory_name[0] == BACKSLASH;
    const size_t separator_length = at_root ? 0 : 1;
    return found_length == directory_name_length + separator_length + entry.name_length &&
           same_name(found, directory_name_length, directory_name, directory_name_length) &&
           (at_root || found[directory_name_length] == BACKSLASH) &&
           same_name(found + directory_name_length + separator_length, entry.name_length, entry.name,
                     entry.name_length);
}

// A Linux process that swaps a directory for a link is stopped by no share mode, and under Wine
// an open follows a link whatever it is asked: the identity, the kind and the name of what was
// opened are what tell that it is still the listed entry. The directory's name is only read, so
// that helpers may check entries of one directory side by side.
HANDLE open_checked_entry(HANDLE directory, const wchar_t* directory_name, size_t directory_name_length,
                          const listed_entry& entry, ACCESS_MASK access, DWORD sharing, unsigned char* name_record,
                          bool* refused) {
    *refused = false;
    if (!find_native_functions()) {
        return nullptr;
    }
    bool missing = false;
    HANDLE opened = open_relative(directory, entry.name, entry.name_length, access, sharing, &missing);
    if (opened == nullptr) {
        return nullptr;  // gone meanwhile, or in use: nothing deleted either way
    }
    // Opened relative to a directory of the walk and not through a link, the object lies on its
    // volume; under Wine, where an open may go through a link, the name check below tells.
    LONGLONG file_id = 0;
    DWORD attributes = 0;
    const bool same_object = read_file_id_and_kind(opened, &file_id, &attributes) && file_id == entry.file_id &&
                             (attributes & KIND_ATTRIBUTES) == (entry.attributes & KIND_ATTRIBUTES);
    // Under Wine a file link shows neither a reparse point nor an identity of its own: its
    // name on the volume is its target's.
    auto* record = reinterpret_cast<FILE_NAME_INFO*>(name_record);
    const bool named_there =
        same_object && GetFileInformationByHandleEx(opened, FileNameInfo, record, OBJECT_NAME_RECORD_BYTES) &&
        named_as_listed(record, directory_name, directory_name_length, entry);
    if (!named_there) {
        CloseHandle(opened);
        *refused = true;
        return nullptr;
    }
    return opened;
}

// Deletes a listed entry that is no directory: a file, or a link or junction of either kind,
// which goes as itself.
deletion_result delete_listed_file(HANDLE directory, const wchar_t* directory_name, size_t directory_name_length,
                                   const listed_entry& entry, unsigned char* name_record) {
    bool refused = false;
    const HANDLE opened = open_checked_entry(directory, directory_name, directory_name_length, entry, ENTRY_ACCESS,
                                             ANY_SHARING, name_record, &refused);
    if (opened == nullptr) {
        return refused ? deletion_result::refused : deletion_result::busy;
    }
    const bool deleted = delete_through_handle(opened, entry.attributes);
    CloseHandle(opened);
    return deleted ? deletion_result::removed : deletion_result::busy;
}

void note(deletion_result* overall, deletion_result outcome) {
    if (outcome == deletion_result::refused ||
        (outcome == deletion_result::busy && *overall == deletion_result::removed)) {
        *overall = outcome;
    }
}

// Starts a level on an open directory whose name is the walk's name up to `name_length`.
void enter_level(deletion_level* level, HANDLE directory, DWORD attributes, size_t name_length) {
    level->directory = directory;
    level->attributes = attributes;
    level->name_length = name_length;
    level->next_record = NO_RECORD;
    level->listing_read = false;
    level->listing_ended = false;
    level->directories_pass = false;
    level->has_subdirectories = false;
}

// The level's listing again from its start, for the pass over its directories.
void begin_directories_pass(deletion_level* level) {
    level->next_record = NO_RECORD;
    level->listing_read = false;
    level->listing_ended = false;
    level->directories_pass = true;
}

// The level's directory is empty or has kept what stays: it goes itself, through its handle,
// when that closes.
deletion_result finish_level(deletion_level* level) {
    const bool deleted = delete_through_handle(level->directory, level->attributes);
    CloseHandle(level->directory);
    return deleted ? deletion_result::removed : deletion_result::busy;
}

// Helpers: threads that delete the files of the directory being emptied while the walk lists
// it. Under Wine each open, query and deletion waits for the server's answer, and a few threads
// keep it busy: four deleted a tree of 1,000 files in half the time of one. The walk hands a
// file over with its listed name, kind and id; a helper checks and deletes it exactly as the
// walk would, reading the directory's name from the walk, which does not change it until every
// file handed over is done.
constexpr DWORD DELETION_HELPER_THREADS = 4;
constexpr size_t HELPER_QUEUE_SLOTS = 32;
// A longer name, which few file systems hold, is deleted by the walk itself.
constexpr size_t HELPED_NAME_CHARS = 256;
// The files a walk deletes itself before it starts its helpers, whose start would cost a small
// tree more than they save.
constexpr uint32_t FILES_BEFORE_HELPERS = 32;
// Reserved, not committed: a helper's frames are small.
constexpr SIZE_T HELPER_STACK_BYTES = 64 * 1024;

struct helper_job {
    DWORD attributes;
    LONGLONG file_id;
    size_t name_length;
    wchar_t name[HELPED_NAME_CHARS];
};

struct helper_pool {
    SRWLOCK lock;
    CONDITION_VARIABLE job_added;
    CONDITION_VARIABLE job_done;  // a job taken from the queue, or finished
    helper_job jobs[HELPER_QUEUE_SLOTS];
    size_t first_job;
    size_t queued;
    size_t running;
    bool closing;
    deletion_result outcome;  // of the jobs done since the walk last looked
    // The directory whose files are handed over, and its name in the walk's name.
    HANDLE directory;
    const wchar_t* directory_name;
    size_t directory_name_length;
    HANDLE threads[DELETION_HELPER_THREADS];
    DWORD thread_count;
    alignas(8) unsigned char name_records[DELETION_HELPER_THREADS][OBJECT_NAME_RECORD_BYTES];
};

// One walk with helpers at a time: theirs is the run's own cleanup, one attempt at a time; a
// walk without helpers (the sweep's, on its own thread) never touches them. All zero at the
// start, which is also how a lock and a condition variable begin.
helper_pool helpers;

DWORD WINAPI helper_thread(void* record_slot) {
    unsigned char* name_record = helpers.name_records[reinterpret_cast<uintptr_t>(record_slot)];
    AcquireSRWLockExclusive(&helpers.lock);
    for (;;) {
        while (helpers.queued == 0 && !helpers.closing) {
            SleepConditionVariableSRW(&helpers.job_added, &helpers.lock, INFINITE, /*flags*/ 0);
        }
        if (helpers.queued == 0) {
            break;
        }
        const helper_job& job = helpers.jobs[helpers.first_job];
        helper_job taken = job;
        helpers.first_job = (helpers.first_job + 1) % HELPER_QUEUE_SLOTS;
        --helpers.queued;
        ++helpers.running;
        const HANDLE directory = helpers.directory;
        const wchar_t* directory_name = helpers.directory_name;
        const size_t directory_name_length = helpers.directory_name_length;
        WakeAllConditionVariable(&helpers.job_done);
        ReleaseSRWLockExclusive(&helpers.lock);
        const listed_entry entry = {taken.name, taken.name_length, taken.attributes, taken.file_id};
        const deletion_result outcome =
            delete_listed_file(directory, directory_name, directory_name_length, entry, name_record);
        AcquireSRWLockExclusive(&helpers.lock);
        --helpers.running;
        note(&helpers.outcome, outcome);
        WakeAllConditionVariable(&helpers.job_done);
    }
    ReleaseSRWLockExclusive(&helpers.lock);
    return 0;
}

// True when at least one helper runs.
bool start_helpers() {
    helpers.outcome = deletion_result::removed;
    helpers.closing = false;
    for (DWORD slot = 0; slot < DELETION_HELPER_THREADS; ++slot) {
        const HANDLE thread = CreateThread(/*security attributes*/ nullptr, HELPER_STACK_BYTES, helper_thread,
                                           reinterpret_cast<void*>(static_cast<uintptr_t>(helpers.thread_count)),
                                           STACK_SIZE_PARAM_IS_A_RESERVATION, /*thread id*/ nullptr);
        if (thread != nullptr) {
            helpers.threads[helpers.thread_count++] = thread;
        }
    }
    return helpers.thread_count > 0;
}

// Hands the listed file to the helpers, waiting while their queue is full. False when the walk
// is to delete it itself: no helpers for this walk, too few files met yet, or a long name.
bool hand_to_helpers(tree_deletion* walk, const deletion_level& level, const listed_entry& entry) {
    if (!walk->helpers_allowed || entry.name_length > HELPED_NAME_CHARS) {
        return false;
    }
    if (helpers.thread_count == 0) {
        // One try to start them, at the first file past the threshold.
        if (++walk->files_met != FILES_BEFORE_HELPERS + 1 || !start_helpers()) {
            return false;
        }
    }
    AcquireSRWLockExclusive(&helpers.lock);
    while (helpers.queued == HELPER_QUEUE_SLOTS) {
        SleepConditionVariableSRW(&helpers.job_done, &helpers.lock, INFINITE, /*flags*/ 0);
    }
    helpers.directory = level.directory;
    helpers.directory_name = walk->name;
    helpers.directory_name_length = level.name_length;
    helper_job& job = helpers.jobs[(helpers.first_job + helpers.queued) % HELPER_QUEUE_SLOTS];
    job.attributes = entry.attributes;
    job.file_id = entry.file_id;
    job.name_length = entry.name_length;
    wmemcpy(job.name, entry.name, entry.name_length);
    ++helpers.queued;
    WakeConditionVariable(&helpers.job_added);
    ReleaseSRWLockExclusive(&helpers.lock);
    return true;
}

// Waits until every file handed over is done, and joins the helpers' outcome to the walk's.
// Only the walk that may have helpers looks at them: another thread's walk (the sweep's) must
// never wait for, or stop, the helpers of the run's own cleanup walking beside it.
void wait_for_helpers(const tree_deletion* walk, deletion_result* overall) {
    if (!walk->helpers_allowed || helpers.thread_count == 0) {
        return;
    }
    AcquireSRWLockExclusive(&helpers.lock);
    while (helpers.queued > 0 || helpers.running > 0) {
        SleepConditionVariableSRW(&helpers.job_done, &helpers.lock, INFINITE, /*flags*/ 0);
    }
    note(overall, helpers.outcome);
    helpers.outcome = deletion_result::removed;
    ReleaseSRWLockExclusive(&helpers.lock);
}

void stop_helpers(const tree_deletion* walk) {
    if (!walk->helpers_allowed || helpers.thread_count == 0) {
        return;
    }
    AcquireSRWLockExclusive(&helpers.lock);
    helpers.closing = true;
    WakeAllConditionVariable(&helpers.job_added);
    ReleaseSRWLockExclusive(&helpers.lock);
    WaitForMultipleObjects(helpers.thread_count, helpers.threads, /*wait all*/ TRUE, INFINITE);
    for (DWORD slot = 0; slot < helpers.thread_count; ++slot) {
        CloseHandle(helpers.threads[slot]);
    }
    helpers.thread_count = 0;
}

// Walks the tree below the directory of level 0, depth first, one level per open directory:
// each level's files first, by the walk or its helpers, then its directories, one by one.
deletion_result delete_contents(tree_deletion* walk) {
    deletion_result overall = deletion_result::removed;
    size_t depth = 0;
    for (;;) {
        deletion_level* level = &walk->levels[depth];
        listed_entry entry;
        if (!next_listed_entry(level, /*mask*/ nullptr, &entry)) {
            wait_for_helpers(walk, &overall);
            if (!level->directories_pass && level->has_subdirectories) {
                begin_directories_pass(level);
                continue;
            }
            if (depth == 0) {
                return overall;
            }
            note(&overall, finish_level(level));
            --depth;
            continue;
        }
        const bool listed_directory = (entry.attributes & KIND_ATTRIBUTES) == FILE_ATTRIBUTE_DIRECTORY;
        if (!listed_directory) {
            // A file, or a link or junction of either kind, which goes as itself; one that
            // stayed in the files' pass is passed over in the directories'.
            if (!level->directories_pass && !hand_to_helpers(walk, *level, entry)) {
                note(&overall, delete_listed_file(level->directory, walk->name, level->name_length, entry,
                                                  walk->name_record));
            }
            continue;
        }
        if (!level->directories_pass) {
            level->has_subdirectories = true;
            continue;
        }
        bool refused = false;
        HANDLE opened = open_listed_entry(walk, *level, entry, DIRECTORY_ACCESS, ANY_SHARING, &refused);
        if (opened == nullptr) {
            note(&overall, refused ? deletion_result::refused : deletion_result::busy);
            continue;
        }
        size_t name_length = 0;
        if (depth == DELETION_DEPTH_LIMIT ||
            !append_name(walk, level->name_length, entry.name, entry.name_length, &name_length)) {
            CloseHandle(opened);
            note(&overall, deletion_result::refused);
            continue;
        }
        ++depth;
        enter_level(&walk->levels[depth], opened, entry.attributes, name_length);
    }
}

}  // namespace

void prepare_tree_deletion() {
    find_native_functions();
}

HANDLE open_directory_for_deletion(const wchar_t* path, DWORD sharing) {
    const HANDLE directory = CreateFileW(path, DIRECTORY_ACCESS, sharing, /*security attributes*/ nullptr,
                                         OPEN_EXISTING, DIRECTORY_OPEN_FLAGS, /*template*/ nullptr);
    if (directory == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    // The kind alone: the attribute query reads no volume information, which under Wine costs a
    // round trip to the mount manager.
    FILE_ATTRIBUTE_TAG_INFO kind;
    if (!GetFileInformationByHandleEx(directory, FileAttributeTagInfo, &kind, sizeof kind) ||
        (kind.FileAttributes & KIND_ATTRIBUTES) != FILE_ATTRIBUTE_DIRECTORY) {
        CloseHandle(directory);
        return nullptr;
    }
    return directory;
}

bool read_object_name(tree_deletion* walk, HANDLE handle, size_t* length) {
    auto* record = reinterpret_cast<FILE_NAME_INFO*>(walk->name_record);
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, record, sizeof walk->name_record)) {
        return false;
    }
    const size_t units = record->FileNameLength / sizeof(wchar_t);
    if (units + 1 > OBJECT_NAME_CHARS) {
        return false;
    }
    wmemcpy(walk->name, record->FileName, units);
    walk->name[units] = 0;
    *length = units;
    return true;
}

bool next_listed_entry(deletion_level* level, const wchar_t* mask, listed_entry* entry) {
    for (;;) {
        if (level->next_record == NO_RECORD) {
            if (level->listing_ended || !find_native_functions()) {
                return false;
            }
            UNICODE_STRING counted_mask = counted_name(mask, mask != nullptr ? wcslen(mask) : 0);
            IO_STATUS_BLOCK status_block;
            // The mask counts at the first read only; later reads go on from where it left off.
            const NTSTATUS status = query_directory(
                level->directory, /*event*/ nullptr, /*routine*/ nullptr, /*context*/ nullptr, &status_block,
                level->listing, DELETION_LISTING_BYTES, ID_BOTH_DIRECTORY_LISTING,
                /*single entry*/ FALSE, mask != nullptr && !level->listing_read ? &counted_mask : nullptr,
                /*restart*/ !level->listing_read);
            level->listing_read = true;
            if (status < 0 || status_block.Information == 0) {
                level->listing_ended = true;  // the end, or a failure: what stays is seen later
                return false;
            }
            level->next_record = 0;
        }
        const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(level->listing + level->next_record);
        level->next_record = record->NextEntryOffset == 0 ? NO_RECORD : level->next_record + record->NextEntryOffset;
        entry->name = record->FileName;
        entry->name_length = record->FileNameLength / sizeof(wchar_t);
        entry->attributes = record->FileAttributes;
        entry->file_id = record->FileId.QuadPart;
        if (!is_dot_name(entry->name, entry->name_length)) {
            return true;
        }
    }
}

HANDLE open_listed_entry(tree_deletion* walk, const deletion_level& level, const listed_entry& entry,
                         ACCESS_MASK access, DWORD sharing, bool* refused) {
    return open_checked_entry(level.directory, walk->name, level.name_length, entry, access, sharing,
                              walk->name_record, refused);
}

deletion_result delete_directory_tree(HANDLE directory, tree_deletion* walk) {
    FILE_ATTRIBUTE_TAG_INFO kind;
    size_t name_length = 0;
    if (!find_native_functions() ||
        !GetFileInformationByHandleEx(directory, FileAttributeTagInfo, &kind, sizeof kind) ||
        !read_object_name(walk, directory, &name_length)) {
        return deletion_result::busy;
    }
    walk->files_met = 0;
    enter_level(&walk->levels[0], directory, kind.FileAttributes, name_length);
    deletion_result overall = delete_contents(walk);
    stop_helpers(walk);
    if (!delete_through_handle(directory, kind.FileAttributes)) {
        note(&overall, deletion_result::busy);
    }
    return overall;
}

deletion_result delete_below(HANDLE root, const wchar_t* relative_path, tree_deletion* walk) {
    BY_HANDLE_FILE_INFORMATION information;
    size_t name_length = 0;
    if (!find_native_functions() || !GetFileInformationByHandle(root, &information) ||
        !read_object_name(walk, root, &name_length)) {
        return deletion_result::busy;
    }
    walk->volume_serial = information.dwVolumeSerialNumber;
    HANDLE directory = root;
    deletion_result outcome = deletion_result::refused;
    for (const wchar_t* component = relative_path;;) {
        const wchar_t* end = wcschr(component, BACKSLASH);
        const size_t length = end != nullptr ? static_cast<size_t>(end - component) : wcslen(component);
        bool missing = false;
        HANDLE opened = length == 0 || is_dot_name(component, length)
                            ? nullptr
                            : open_relative(directory, component, length, DIRECTORY_ACCESS, ANY_SHARING, &missing);
        if (directory != root) {
            CloseHandle(directory);
        }
        if (opened == nullptr) {
            return length != 0 && !missing ? deletion_result::busy : deletion_result::refused;
        }
        // The object must lie where its name says and, on the way, be a plain directory.
        BY_HANDLE_FILE_INFORMATION found;
        auto* record = reinterpret_cast<FILE_NAME_INFO*>(walk->name_record);
        size_t expected_length = 0;
        const bool named_there =
            append_name(walk, name_length, component, length, &expected_length) &&
            GetFileInformationByHandle(opened, &found) && found.dwVolumeSerialNumber == walk->volume_serial &&
            GetFileInformationByHandleEx(opened, FileNameInfo, record, sizeof walk->name_record) &&
            same_name(record->FileName, record->FileNameLength / sizeof(wchar_t), walk->name, expected_length);
        const bool plain_directory = named_there && (found.dwFileAttributes & KIND_ATTRIBUTES) == FILE_ATTRIBUTE_DIRECTORY;
        if (!named_there || (end != nullptr && !plain_directory)) {
            CloseHandle(opened);
            return deletion_result::refused;
        }
        if (end == nullptr) {
            if (plain_directory) {
                outcome = delete_directory_tree(opened, walk);
            } else {
                outcome = delete_through_handle(opened, found.dwFileAttributes) ? deletion_result::removed
                                                                                : deletion_result::busy;
            }
            CloseHandle(opened);
            return outcome;
        }
        name_length = expected_length;
        directory = opened;
        component = end + 1;
    }
}
