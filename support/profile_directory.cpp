// The token's profile directory: its user's entry in the system's profile list, read through
// ntdll, or else userenv's GetUserProfileDirectoryW, looked up at the call.
#include "support/profile_directory.h"

#include <windows.h>
#include <winternl.h>

#include "support/shell_functions.h"

namespace {

using query_token_function = NTSTATUS(NTAPI*)(HANDLE, TOKEN_INFORMATION_CLASS, PVOID, ULONG, PULONG);
using sid_to_text_function = NTSTATUS(NTAPI*)(PUNICODE_STRING, PSID, BOOLEAN);
using open_key_function = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
using query_value_function = NTSTATUS(NTAPI*)(HANDLE, PUNICODE_STRING, ULONG, PVOID, ULONG, PULONG);
using close_function = NTSTATUS(NTAPI*)(HANDLE);
using get_user_profile_directory_function = BOOL(WINAPI*)(HANDLE token, LPWSTR path, LPDWORD size);

// GetCurrentProcessToken's pseudo handle, which token queries take from Windows 8 on; before,
// the queries fail and the caller falls back.
const HANDLE CURRENT_PROCESS_TOKEN = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4));

// Each user who has a profile on this machine has a key here, named by the user's SID in its
// text form, whose "ProfileImagePath" is the profile's folder.
const wchar_t PROFILE_LIST_KEY[] = L"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
wchar_t PROFILE_FOLDER_VALUE[] = L"ProfileImagePath";
constexpr size_t PROFILE_LIST_KEY_CHARS = sizeof PROFILE_LIST_KEY / sizeof(wchar_t) - 1;
constexpr ULONG PARTIAL_VALUE_INFORMATION = 2;  // KeyValuePartialInformation
constexpr size_t SID_TEXT_CHARS = 192;          // "S-1-", an authority and up to 15 parts of 10 digits
constexpr size_t VALUE_CHARS = 4096;

// KEY_VALUE_PARTIAL_INFORMATION with room for a value of VALUE_CHARS code units.
struct profile_folder_record {
    ULONG title_index;
    ULONG type;
    ULONG data_bytes;
    wchar_t data[VALUE_CHARS];
};

void* native_function(const char* name) {
    return find_system_function(L"ntdll.dll", name);
}

UNICODE_STRING counted_text(wchar_t* text, size_t length, size_t capacity) {
    UNICODE_STRING counted;
    counted.Buffer = text;
    counted.Length = static_cast<USHORT>(length * sizeof(wchar_t));
    counted.MaximumLength = static_cast<USHORT>(capacity * sizeof(wchar_t));
    return counted;
}

// The list's key for the token's user, by its native path; its length, 0 when the user cannot
// be had.
size_t name_users_profile_key(wchar_t (&key_name)[PROFILE_LIST_KEY_CHARS + SID_TEXT_CHARS]) {
    const auto query_token = reinterpret_cast<query_token_function>(native_function("NtQueryInformationToken"));
    const auto sid_to_text = reinterpret_cast<sid_to_text_function>(native_function("RtlConvertSidToUnicodeString"));
    // The user's record: a SID of at most 68 bytes and its attributes.
    alignas(8) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    ULONG user_bytes = 0;
    if (query_token == nullptr || sid_to_text == nullptr ||
        !NT_SUCCESS(query_token(CURRENT_PROCESS_TOKEN, TokenUser, user, sizeof user, &user_bytes))) {
        return 0;
    }
    memcpy(key_name, PROFILE_LIST_KEY, sizeof PROFILE_LIST_KEY);
    UNICODE_STRING sid_text = counted_text(key_name + PROFILE_LIST_KEY_CHARS, 0, SID_TEXT_CHARS);
    if (!NT_SUCCESS(sid_to_text(&sid_text, reinterpret_cast<TOKEN_USER*>(user)->User.Sid, /*allocate*/ FALSE))) {
        return 0;
    }
    return PROFILE_LIST_KEY_CHARS + sid_text.Length / sizeof(wchar_t);
}

}  // namespace

// Userenv reads the same entry, but its load brings advapi32, sechost and ucrtbase: some
// milliseconds of a parent's start under Wine, against a few requests here.
bool read_listed_profile_directory(wchar_t* path, size_t capacity) {
    const auto open_key = reinterpret_cast<open_key_function>(native_function("NtOpenKey"));
    const auto query_value = reinterpret_cast<query_value_function>(native_function("NtQueryValueKey"));
    const auto close = reinterpret_cast<close_function>(native_function("NtClose"));
    wchar_t key_name[PROFILE_LIST_KEY_CHARS + SID_TEXT_CHARS];
    const size_t key_length = name_users_profile_key(key_name);
    if (open_key == nullptr || query_value == nullptr || close == nullptr || capacity == 0 || capacity > MAXDWORD ||
        key_length == 0) {
        return false;
    }
    UNICODE_STRING counted_key = counted_text(key_name, key_length, key_length);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &counted_key, OBJ_CASE_INSENSITIVE, /*root*/ nullptr,
                               /*security*/ nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(open_key(&key, KEY_QUERY_VALUE, &attributes))) {
        return false;
    }
    profile_folder_record record;
    constexpr size_t value_name_length = sizeof PROFILE_FOLDER_VALUE / sizeof(wchar_t) - 1;
    UNICODE_STRING value_name = counted_text(PROFILE_FOLDER_VALUE, value_name_length, value_name_length);
    ULONG record_bytes = 0;
    const NTSTATUS queried = query_value(key, &value_name, PARTIAL_VALUE_INFORMATION, &record, sizeof record,
                                         &record_bytes);
    close(key);
    return NT_SUCCESS(queried) && record.data_bytes <= sizeof record.data &&
           take_profile_folder_value(record.type, record.data, record.data_bytes, VALUE_CHARS, path, capacity);
}

// The stored text need not end in a terminator, and may end in several; it is terminated in
// its own buffer, which must hold data_chars code units.
bool take_profile_folder_value(unsigned long type, wchar_t* data, size_t data_bytes, size_t data_chars,
                               wchar_t* path, size_t capacity) {
    size_t length = data_bytes / sizeof(wchar_t);
    while (length > 0 && data[length - 1] == 0) {
        --length;
    }
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || length == 0 || length >= data_chars || length >= capacity ||
        capacity > MAXDWORD) {
        return false;
    }
    data[length] = 0;
    if (type == REG_SZ) {
        memcpy(path, data, (length + 1) * sizeof(wchar_t));
        return true;
    }
    const DWORD needed = ExpandEnvironmentStringsW(data, path, static_cast<DWORD>(capacity));
    return needed != 0 && needed <= capacity && path[0] != 0;
}

bool query_userenv_profile_directory(wchar_t* path, size_t capacity) {
    const auto get_user_profile_directory = reinterpret_cast<get_user_profile_directory_function>(
        find_system_function(L"userenv.dll", "GetUserProfileDirectoryW"));
    DWORD size = static_cast<DWORD>(capacity);
    return get_user_profile_directory != nullptr && capacity <= MAXDWORD &&
           get_user_profile_directory(CURRENT_PROCESS_TOKEN, path, &size) != FALSE && path[0] != 0;
}

// Called once per process, at the first directory check, so the lookup is not cached.
bool get_token_profile_directory(wchar_t* path, size_t capacity) {
    return read_listed_profile_directory(path, capacity) || query_userenv_profile_directory(path, capacity);
}
