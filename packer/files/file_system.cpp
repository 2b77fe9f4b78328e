// UTF-8 file names on POSIX systems (bytes as they are) and on Windows (converted to UTF-16,
// long ones with the extended-length prefix).
#include "packer/files/file_system.h"

#include "packer/files/utf8.h"
#include "payload/entry_name_rules.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#endif

namespace fs = std::filesystem;

// `u8path` turns the text into the system's own characters (UTF-16 on Windows), and `usable_path`
// then gives an overlong result its prefix, so callers can hand the path straight to a file call.
fs::path path_from_utf8(const std::string& text) { return usable_path(fs::u8path(text)); }

// Walks the text one decoded character at a time. A byte that starts no valid character is escaped
// alone and decoding resumes at the next byte, so one bad byte never swallows valid text after it:
// the bytes 61 FF 62 become `a\xFFb`.
std::string display_bytes(const std::string& bytes) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size();) {
        char32_t code_point = 0;
        const std::size_t length = decode_utf8(bytes, at, code_point);
        if (length == 0 || code_point < FIRST_PRINTABLE_CODE_UNIT || code_point == 0x7F) {
            char escaped[8];
            // The cast keeps bytes from 0x80 up from being sign-extended, which would print
            // `\xFFFFFFFF` for FF. Four characters and the terminator fit the buffer.
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(bytes[at]));
            out += escaped;
            ++at;
        } else {
            out.append(bytes, at, length);
            at += length;
        }
    }
    return out;
}

std::string shown(const fs::path& path) { return display_bytes(utf8_of(path)); }

// An empty file gives an empty vector, not nullopt. The pointer's deleter closes the file on every
// return and is not called for a null pointer.
std::optional<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(open_file(path, "rb"), std::fclose);
    if (!file) return std::nullopt;
    constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[READ_CHUNK_BYTES];
    for (std::size_t count; (count = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) {
        bytes.insert(bytes.end(), chunk, chunk + count);
    }
    // `fread` returns 0 at the end and on an error alike; only this test keeps a partly read file
    // from passing as whole.
    if (std::ferror(file.get())) return std::nullopt;
    return bytes;
}

#ifdef _WIN32

namespace {

// The longest path that the C runtime's file calls take, terminator excluded.
constexpr std::size_t RUNTIME_PATH_CHARS = MAX_PATH - 1;
const std::wstring UNC_PREFIX = L"\\\\";

}  // namespace

// Idempotent: a path that already has the prefix comes back unchanged, so results can pass through
// here again. The system does not normalise prefixed paths, so the full form is made first.
fs::path usable_path(const fs::path& path) {
    const std::wstring& given = path.native();
    if (given.compare(0, EXTENDED_PREFIX_CHARS, EXTENDED_PREFIX) == 0) return path;
    std::error_code error;
    const fs::path full = fs::absolute(path, error);  // GetFullPathNameW: '/' and ".." resolved
    // The limit is 259 - 12 = 247: a full path of 246 characters leaves the given path as it is,
    // one of 247 gets the prefix. When no full form can be made, the given path goes on and the
    // later file call reports the failure.
    if (error || full.native().size() < RUNTIME_PATH_CHARS - 12) return path;  // room for 8.3 names
    const std::wstring& text = full.native();
    // The extended UNC prefix replaces the two leading backslashes: `\\server\share` becomes
    // `\\?\UNC\server\share`.
    if (text.compare(0, UNC_PREFIX.size(), UNC_PREFIX) == 0) return fs::path(std::wstring(EXTENDED_UNC_PREFIX) + text.substr(2));
    return fs::path(std::wstring(EXTENDED_PREFIX) + text);
}

std::string utf8_of(const fs::path& path) {
    const std::wstring& text = path.native();
    // Tested before the plain prefix, which a UNC path also begins with; the other order would
    // leave `UNC\server\share`.
    if (text.compare(0, EXTENDED_UNC_PREFIX_CHARS, EXTENDED_UNC_PREFIX) == 0) {
        return fs::path(UNC_PREFIX + text.substr(EXTENDED_UNC_PREFIX_CHARS)).u8string();
    }
    if (text.compare(0, EXTENDED_PREFIX_CHARS, EXTENDED_PREFIX) == 0) {
        return fs::path(text.substr(EXTENDED_PREFIX_CHARS)).u8string();
    }
    return path.u8string();
}

// On failure the result is still a text, `0:0`, so callers must look at error before comparing
// identities. `FILE_FLAG_BACKUP_SEMANTICS` is what lets `CreateFileW` open a directory.
std::string directory_identity(const fs::path& path, std::error_code& error) {
    const HANDLE directory = CreateFileW(usable_path(path).c_str(), /*access*/ 0,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         /*security*/ nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                         /*template*/ nullptr);
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = directory != INVALID_HANDLE_VALUE && GetFileInformationByHandle(directory, &information);
    // Read before `CloseHandle`, which may overwrite the last error.
    error = known ? std::error_code() : std::error_code(static_cast<int>(GetLastError()), std::system_category());
    if (directory != INVALID_HANDLE_VALUE) CloseHandle(directory);
    // The high half is widened before the shift: high 1 and low 2 on volume 7 give `7:4294967298`.
    return std::to_string(information.dwVolumeSerialNumber) + ":" +
           std::to_string((static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow);
}

// When the listing breaks off midway, the children found so far are returned with error set, so an
// incomplete list is told apart only by error.
std::vector<fs::path> directory_children(const fs::path& directory, std::error_code& error) {
    std::vector<fs::path> children;
    const fs::path listed = usable_path(directory);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileExW((listed / L"*").c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, /*filter*/ nullptr, /*flags*/ 0);
    if (search == INVALID_HANDLE_VALUE) {
        error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
        return children;
    }
    // The first call has already delivered an entry, so the body runs before the next one is
    // fetched.
    do {
        const std::wstring name = found.cFileName;
        // The directory may be short enough without the prefix while the joined child is not,
        // hence `usable_path` again.
        if (name != L"." && name != L"..") children.push_back(usable_path(listed / name));
    } while (FindNextFileW(search, &found));
    // Taken before `FindClose` can change it; `ERROR_NO_MORE_FILES` is the normal end.
    const DWORD ended = GetLastError();
    FindClose(search);
    error = ended == ERROR_NO_MORE_FILES ? std::error_code()
                                         : std::error_code(static_cast<int>(ended), std::system_category());
    return children;
}

// The runtime takes a signed offset, so a larger value is refused before the cast could make it
// negative.
bool seek_file(std::FILE* file, std::uint64_t offset) {
    return offset <= INT64_MAX && _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

std::FILE* open_file(const fs::path& path, const char* mode) {
    const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(usable_path(path).c_str(), wide_mode.c_str());
}

void use_binary_standard_streams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> utf8_arguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    // A failed split leaves wide null and yields an empty list, without even argv[0].
    for (int i = 0; wide && i < count; ++i) arguments.push_back(fs::path(wide[i]).u8string());
    if (wide) LocalFree(wide);
    return arguments;
}

#else

fs::path usable_path(const fs::path& path) { return path; }

std::string utf8_of(const fs::path& path) { return path.native(); }

// `canonical` resolves links and "..", and needs an existing path; otherwise error is set and the
// text is empty.
std::string directory_identity(const fs::path& path, std::error_code& error) {
    return fs::canonical(path, error).native();
}

std::vector<fs::path> directory_children(const fs::path& directory, std::error_code& error) {
    std::vector<fs::path> children;
    fs::directory_iterator next(directory, error);
    // `increment` reports through error where `++` would throw. An error ends the loop with the
    // children found so far.
    for (; !error && next != fs::directory_iterator(); next.increment(error)) children.push_back(next->path());
    return children;
}

bool seek_file(std::FILE* file, std::uint64_t offset) {
    // Compared in 64 bits first, since `off_t` may be narrower and the cast would then change the
    // offset.
    return offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) &&
           fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::FILE* open_file(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

void use_binary_standard_streams() {}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

#endif
