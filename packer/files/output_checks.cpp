// The output's kind and its distance from the inputs, by file identity.
#include "packer/files/output_checks.h"

#include "packer/files/file_system.h"
#include "packer/files/pack_error.h"

#include <cerrno>
#include <cwctype>
#include <cstring>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

const char KIND_RULE[] = "the output must be a regular file or a path that does not exist yet";

#ifdef _WIN32

// Windows has no lstat; the library's link-aware status names the same kinds.
const char* kind_of(fs::file_type type) {
    switch (type) {
        case fs::file_type::directory: return "a directory";
        case fs::file_type::character: return "a character device";
        case fs::file_type::block: return "a block device";
        case fs::file_type::fifo: return "a FIFO (named pipe)";
        case fs::file_type::socket: return "a socket";
        case fs::file_type::symlink: return "a symbolic link";
        // A regular file lands here too, so callers must word a link to a regular file themselves.
        default: return "not a regular file";
    }
}

#else

// Expects a mode that is not a regular file's: S_IFREG would fall through to the last line.
// `S_ISLNK` can match only a mode from `lstat`, since `stat` follows links.
const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

#endif

}  // namespace

// On Windows `C:app.exe` is completed from the current directory of drive C, while `C:\app.exe`
// and `app.exe` come back unchanged.
fs::path resolved_output(const fs::path& output) {
#ifdef _WIN32
    const std::wstring& text = output.native();
    std::size_t start = 0;  // past an extended-length prefix and a drive
    // The longer prefix stands first because it begins with the shorter one, which would otherwise
    // match and leave `UNC\` in the text examined below.
    for (const wchar_t* prefix : {L"\\\\?\\UNC\\", L"\\\\?\\"}) {
        const std::wstring known = prefix;
        if (text.compare(0, known.size(), known) == 0) {
            start = known.size();
            break;
        }
    }
    const bool has_drive = text.size() >= start + 2 && text[start + 1] == L':' && iswalpha(text[start]);
    if (has_drive) start += 2;
    // The search starts past the drive's own colon. In `out.exe:data` it finds the colon at index
    // 7 and refuses; in `C:\out.exe` it starts at 2 and finds none.
    if (text.find(L':', start) != std::wstring::npos) {
        throw pack_error(shown(output) + ": names a stream of a file (a ':' after the drive); the output must be a "
                         "file of its own");
    }
    // A bare `C:` counts as drive-relative too; testing the size first keeps the index within the
    // text.
    const bool drive_relative = has_drive && (text.size() == start || (text[start] != L'\\' && text[start] != L'/'));
    if (drive_relative) {
        std::error_code error;
        const fs::path full = fs::absolute(output, error);  // the drive's own current directory
        if (error) throw pack_error(shown(output) + ": cannot be written: " + error.message());
        return usable_path(full);
    }
#endif
    return output;
}

// Returning means the path is free or holds a regular file. The final component is examined
// without following links, so a link is refused whatever it leads to.
void check_output_kind(const fs::path& output) {
    const std::string shown_output = shown(output);
    if (!output.native().empty() && output.native().back() == '/') {
        throw pack_error(shown_output + ": ends in '/'; the output must name a file, not a directory");
    }
#ifdef _WIN32
    std::error_code error;
    const fs::file_status status = fs::symlink_status(output, error);
    // Must precede the error test: a missing path may also set error, yet it is a permitted
    // output.
    if (status.type() == fs::file_type::not_found) return;
    if (error) throw pack_error(shown_output + ": cannot be written: " + error.message());
    if (status.type() == fs::file_type::regular) return;
    std::string kind = kind_of(status.type());
    if (status.type() == fs::file_type::symlink) {
        const fs::file_status target = fs::status(output, error);
        kind += target.type() == fs::file_type::not_found ? " to nothing" : std::string(" to ") + kind_of(target.type());
        // `kind_of` would call a regular target "not a regular file", so the whole phrase is
        // replaced.
        if (target.type() == fs::file_type::regular) kind = "a symbolic link to a file";
    }
    throw pack_error(shown_output + ": is " + kind + ", which is never replaced; " + KIND_RULE);
#else
    struct stat status {};
    // `lstat` sees the link itself; `stat` would let a link to a regular file pass as one.
    if (lstat(output.c_str(), &status) != 0) {
        // ENOENT is also the answer for a missing parent directory, so passing here does not prove
        // that the file can be created.
        if (errno == ENOENT) return;
        if (errno == ENOTDIR) throw pack_error(shown_output + ": cannot be written: a part of its directory is a file");
        throw pack_error(shown_output + ": cannot be written: " + std::strerror(errno));
    }
    if (S_ISREG(status.st_mode)) return;
    std::string kind = kind_of(status.st_mode);
    if (S_ISLNK(status.st_mode)) {
        // Zeroed so that after a failed `stat` the regular-file test below is false and "to
        // nothing" stands.
        struct stat target {};
        kind += stat(output.c_str(), &target) == 0 ? std::string(" to ") + kind_of(target.st_mode) : " to nothing";
        if (S_ISREG(target.st_mode)) kind = "a symbolic link to a file";
    }
    throw pack_error(shown_output + ": is " + kind + ", which is never replaced; " + KIND_RULE);
#endif
}

void check_output_apart_from_inputs(const fs::path& output, const std::vector<fs::path>& inputs,
                                    const std::vector<walked_directory>& walked) {
    const std::string shown_output = shown(output);
    // An output that cannot be seen has no identity to match, so the inputs are skipped. An input
    // that cannot be seen yields nullopt, which never equals an existing identity.
    if (const std::optional<file_identity> existing = identity_of(output)) {
        for (const fs::path& input : inputs) {
            if (identity_of(input) == existing) {
                throw pack_error(shown_output + ": is the input " + shown(input) +
                                 "; the output must not be one of the inputs, which stay untouched");
            }
        }
    }
    // A bare name such as `app.exe` has an empty parent, which cannot be looked up; "." stands for
    // the current directory.
    const fs::path directory = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    const std::optional<file_identity> home = identity_of(directory);
    if (!home) return;
    // Only the output's immediate directory is compared, not its ancestors. For an output in
    // `in/sub`, walked must therefore hold `in/sub` itself, not just `in`.
    for (const walked_directory& input : walked) {
        if (input.identity == *home) {
            throw pack_error(shown_output + ": lies inside the input directory " + input.display +
                             ", so a later build would pack it too; the output must lie outside the inputs");
        }
    }
}
