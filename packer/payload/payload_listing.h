// The entries of a payload that lies in a file, read name by name: the contents are skipped,
// never read, so a listing costs the names and sizes alone, whatever the payload's size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct listed_entry {
    std::u16string name;
    std::uint64_t size;
};

// The entries of the payload of length bytes at offset in file. Throws pack_error, naming
// shown, when the payload has no header, a name or size runs past its end, a name is longer
// than a payload name can be, or bytes follow its end marker.
std::vector<listed_entry> list_payload(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length,
                                       const std::string& shown);
