// File identities from the system: stat on POSIX systems, the file's handle information on
// Windows (whose stat gives no inode).
#include "packer/files/file_identity.h"

#include "packer/files/file_system.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

std::optional<file_identity> identity_of(const std::filesystem::path& path) {
#ifdef _WIN32
    const HANDLE file = CreateFileW(usable_path(path).c_str(), /*access*/ 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, /*security*/ nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, /*template*/ nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = GetFileInformationByHandle(file, &information);
    CloseHandle(file);
    if (!known) return std::nullopt;
    return file_identity{information.dwVolumeSerialNumber,
                         (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
#else
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return file_identity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
#endif
}
