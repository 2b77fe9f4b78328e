// The running packer's own file.
#include "packer/files/own_executable.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

fs::path own_executable(const char* argv0) {
    std::error_code error;
#ifdef _WIN32
    wchar_t module[32768];
    const DWORD length = GetModuleFileNameW(nullptr, module, sizeof module / sizeof module[0]);
    // A truncated path returns the full buffer size, so only a smaller length is accepted.
    if (length > 0 && length < sizeof module / sizeof module[0]) return fs::path(module);
#else
    const fs::path proc = fs::read_symlink("/proc/self/exe", error);
    if (!error) return proc;
#endif
    const fs::path given = argv0 ? argv0 : "";
    // A bare name may have been found through PATH, so it is not tied to the current directory.
    if (given.has_parent_path()) return fs::absolute(given, error);
    return given;
}
