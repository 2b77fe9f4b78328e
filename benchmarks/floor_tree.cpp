// Tree writing and plain deletion for the floor: only the checks that keep the walk inside the
// payload, no copy buffer, one CreateDirectoryW per new directory level.
#include "floor_tree.h"

#include <windows.h>
#include <wchar.h>

namespace {

constexpr unsigned char HEADER[] = {'Q', 'J', 'X'};

// Creates every directory level of path's parent below root_length that is not yet known.
bool make_parent_directories(wchar_t* path, size_t root_length, wchar_t* last_parent) {
    wchar_t* last_backslash = wcsrchr(path, L'\\');
    if (last_backslash == nullptr || static_cast<size_t>(last_backslash - path) <= root_length) {
        return true;
    }
    *last_backslash = 0;
    if (wcscmp(path, last_parent) != 0) {
        for (wchar_t* position = path + root_length + 1;; ++position) {
            if (*position == L'\\' || *position == 0) {
                const wchar_t saved = *position;
                *position = 0;
                if (!CreateDirectoryW(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
                    return false;
                }
                *position = saved;
                if (saved == 0) {
                    break;
                }
            }
        }
        wcscpy(last_parent, path);
    }
    *last_backslash = L'\\';
    return true;
}

}  // namespace

bool make_fresh_directory(wchar_t* directory, const wchar_t* prefix) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) {
        return false;
    }
    static unsigned made = 0;
    _snwprintf(directory, FLOOR_PATH_CHARS, L"%ls%ls_%lu_%llu_%u", temp, prefix, GetCurrentProcessId(),
               static_cast<unsigned long long>(GetTickCount64()), made++);
    return CreateDirectoryW(directory, nullptr) != 0;
}

bool write_payload_tree(const unsigned char* payload, uint64_t payload_size, const wchar_t* root) {
    if (payload_size < sizeof HEADER || memcmp(payload, HEADER, sizeof HEADER) != 0) {
        return false;
    }
    const unsigned char* cursor = payload + sizeof HEADER;
    const unsigned char* end = payload + payload_size;
    static wchar_t path[FLOOR_PATH_CHARS];
    static wchar_t last_parent[FLOOR_PATH_CHARS];
    const size_t root_length = wcslen(root);
    last_parent[0] = 0;
    for (;;) {
        wcscpy(path, root);
        size_t length = root_length;
        path[length++] = L'\\';
        for (;;) {
            if (end - cursor < 2 || length + 1 >= FLOOR_PATH_CHARS) {
                return false;
            }
            const wchar_t unit = static_cast<wchar_t>(cursor[0] | (cursor[1] << 8));
            cursor += 2;
            path[length++] = unit;
            if (unit == 0) {
                break;
            }
        }
        if (length == root_length + 2) {
            return true;  // the empty name ends the list
        }
        if (end - cursor < 8) {
            return false;
        }
        uint64_t size = 0;
        for (int i = 7; i >= 0; --i) {
            size = (size << 8) | cursor[i];
        }
        cursor += 8;
        if (static_cast<uint64_t>(end - cursor) < size || !make_parent_directories(path, root_length, last_parent)) {
            return false;
        }
        // A new file, as the reference floor makes it: Wine replaces an existing one by truncating
        // it after the open, even a file it has just created, and ext4 then starts writing a
        // truncated file back at its close, which made this floor half as slow again on M.
        HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        for (uint64_t done = 0; done < size;) {
            const uint64_t left = size - done;
            const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
            DWORD written = 0;
            if (!WriteFile(file, cursor + done, chunk, &written, nullptr) || written == 0) {
                CloseHandle(file);
                return false;
            }
            done += written;
        }
        CloseHandle(file);
        cursor += size;
    }
}

void delete_tree_plain(const wchar_t* root) {
    wchar_t pattern[FLOOR_PATH_CHARS];
    _snwprintf(pattern, FLOOR_PATH_CHARS, L"%ls\\*", root);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const wchar_t* name = found.cFileName;
            if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0))) {
                continue;
            }
            wchar_t path[FLOOR_PATH_CHARS];
            _snwprintf(path, FLOOR_PATH_CHARS, L"%ls\\%ls", root, name);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                delete_tree_plain(path);
            } else {
                DeleteFileW(path);
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(root);
}
