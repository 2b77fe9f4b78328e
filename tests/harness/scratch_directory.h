// A test's own scratch directory below the temp directory: made fresh for the test and removed
// with everything in it when the test ends, links as themselves and paths beyond MAX_PATH too.
#pragma once

#include <filesystem>
#include <string>

class scratch_directory {
public:
    // <temp>\tarven_<suite>.<test>_<pid>_<start tick>, named after the running test, or after
    // `name` in its place when one is given.
    explicit scratch_directory(const std::wstring& name = L"");
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;
    ~scratch_directory();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A copy of a test binary, "probe copy.exe", in a scratch directory with a long name, so that
// the short forms of its path differ from the long ones. Both go when the test ends.
struct long_named_copy {
    scratch_directory directory;
    std::wstring path;
    explicit long_named_copy(const std::wstring& binary_name);
};

// The short form of an existing path, or the path itself when it has none.
std::wstring short_form(const std::wstring& path);

// The extended-length form of an absolute path, which reaches beyond MAX_PATH.
std::wstring extended_path(const std::wstring& path);

// The whole content of a file, any length of path; "" when it cannot be read.
std::string read_text(const std::wstring& path);

// Removes a file or a directory tree; a link to a directory goes as itself, never its target.
// Best effort: what cannot be removed stays.
void remove_tree(const std::wstring& path);
