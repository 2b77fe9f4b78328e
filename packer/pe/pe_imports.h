// The DLLs that a PE32+ x86-64 image imports, from its import and delay-load tables.
#pragma once

#include "packer/pe/pe_file.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct imported_dll {
    std::string name;  // as the import table spells it
    bool delayed;      // from the delay-load table
};

// The DLLs that the PE32+ x86-64 image at path imports, import table first, each table in its
// order, each name once; nullopt when the file is no such image. Throws pack_error when a table
// or a name lies outside the file, a table has no end or a name is longer than a file name.
std::optional<std::vector<imported_dll>> imported_dlls(const std::filesystem::path& path, const std::string& display);

// The same for an image read whole.
std::optional<std::vector<imported_dll>> imported_dlls(const pe_image& pe);
