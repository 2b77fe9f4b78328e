// A file's identity on this machine (device and inode), the same whatever path, link or ".."
// names it; and the directories that packing walks, by identity.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

struct file_identity {
    dev_t device;
    ino_t inode;
    bool operator==(const file_identity& other) const { return device == other.device && inode == other.inode; }
};

// What path names, links followed; nullopt when it cannot be seen.
inline std::optional<file_identity> identity_of(const std::filesystem::path& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return std::nullopt;
    return file_identity{status.st_dev, status.st_ino};
}

// A directory whose files go into the payload, with its path for messages.
struct walked_directory {
    file_identity identity;
    std::string display;
};
