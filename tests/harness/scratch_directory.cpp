// Scratch directories for tests and the removal of trees with long paths and links in them.
#include "harness/scratch_directory.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "harness/probe_protocol.h"
#include "harness/process.h"

namespace {

// Gives each test a directory of its own and clears it through one recursive removal, which the
// constructor runs on the chosen path before creating it and the destructor runs again at the end.
// Paths are kept in their ordinary form and get the extended prefix at the calls that read or
// remove, so deep trees can still be taken down. long_named_copy relies on its directory member
// being built before its path.
std::wstring running_test_name() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return L"harness";
    std::wstring name;
    for (const char* part : {info->test_suite_name(), ".", info->name()}) {
        // A parameterised test has slashes in its name, which would split the directory name into
        // levels: "Sizes/Copy.Works/0" becomes "Sizes_Copy.Works_0".
        for (const char* c = part; *c != 0; ++c) name.push_back(*c == '/' ? L'_' : static_cast<wchar_t>(*c));
    }
    return name;
}

}  // namespace

std::wstring extended_path(const std::wstring& path) {
    return path.rfind(L"\\\\?\\", 0) == 0 ? path : L"\\\\?\\" + path;
}

std::string read_text(const std::wstring& path) { return read_whole_file(extended_path(path)); }

void remove_tree(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(extended_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    // A read-only attribute would make the deletion fail. The attributes read earlier still tell
    // file, directory and link apart below.
    SetFileAttributesW(extended_path(path).c_str(), FILE_ATTRIBUTE_NORMAL);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        DeleteFileW(extended_path(path).c_str());
        return;
    }
    // Listing a link would list its target, and the recursion would then delete the target's
    // content.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        // Names are gathered first, so the search handle is closed before anything in the
        // directory is removed.
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(extended_path(path + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                if (name != L"." && name != L"..") names.push_back(name);
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        for (const std::wstring& name : names) remove_tree(path + L"\\" + name);
    }
    RemoveDirectoryW(extended_path(path).c_str());
}

// Wine reuses process ids at once, and a tree that an earlier run could not remove may still be
// there: the start time keeps each run's directory its own.
scratch_directory::scratch_directory(const std::wstring& name) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    path_ = std::filesystem::path(std::wstring(temp, length)) /
            (L"tarven_" + (name.empty() ? running_test_name() : name) + L"_" + std::to_wstring(GetCurrentProcessId()) +
             L"_" + std::to_wstring(GetTickCount64()));
    remove_tree(path_.wstring());
    CreateDirectoryW(path_.c_str(), nullptr);
}

scratch_directory::~scratch_directory() { remove_tree(path_.wstring()); }

long_named_copy::long_named_copy(const std::wstring& binary_name)
    : directory(L"Long Directory Name"), path((directory / L"probe copy.exe").wstring()) {
    CopyFileW(test_binary(binary_name).c_str(), path.c_str(), FALSE);
}

std::wstring short_form(const std::wstring& path) {
    wchar_t buffer[4096];
    const DWORD length = GetShortPathNameW(path.c_str(), buffer, 4096);
    // On success the length leaves out the terminator; a buffer too small gives the size needed
    // instead, hence the upper check.
    return length == 0 || length >= 4096 ? path : std::wstring(buffer, length);
}
