// The files to pack: the command line's inputs resolved to a list of files with their payload
// names and sizes, in payload order, every name checked.
#pragma once

#include "packer/files/file_identity.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct pack_entry {
    std::filesystem::path source;
    std::string display;  // the source path for messages
    std::u16string name;
    std::uint64_t size;
};

// The application library (PATH, or PATH=NAME with NAME a top-level *.dll), then each ENTRY
// argument (PATH or PATH=NAME) in order, a directory's files sorted by payload name in
// code-point order. Every directory walked, the ones reached through links too, is added to
// walked when given. Throws pack_error.
std::vector<pack_entry> collect_entries(const std::string& application,
                                        const std::vector<std::string>& arguments,
                                        std::vector<walked_directory>* walked = nullptr);
