// A file's identity on this machine (device and inode), the same whatever path, link or ".."
// names it; and the directories that packing walks, by identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// Device and inode on POSIX systems; volume serial number and file index on Windows.
struct file_identity {
    std::uint64_t device;
    std::uint64_t inode;
    bool operator==(const file_identity& other) const { return device == other.device && inode == other.inode; }
};

// What path names, links followed; nullopt when it cannot be seen.
std::optional<file_identity> identity_of(const std::filesystem::path& path);

// A directory whose files go into the payload, with its path for messages.
struct walked_directory {
    file_identity identity;
    std::string display;
};
