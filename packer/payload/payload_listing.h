// The entries of a payload that lies in a file, read name by name: the contents are skipped,
// never read, so a listing costs the names and sizes alone, whatever the payload's size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct listed_entry {
    std::u16string name;
    std::uint64_t size;
};

// How a compressed payload holds its files' bytes: in blocks, as frames of stored_bytes in all.
struct listed_compression {
    std::uint32_t blocks = 0;
    std::uint64_t stored_bytes = 0;
};

// The entries of the payload of length bytes at offset in file, plain or compressed; a
// compressed one's blocks go into compression when it is given. Throws pack_error, naming
// shown, when the payload has no header, a name or size runs past its end, a name is longer
// than a payload name can be, or bytes follow its end marker.
std::vector<listed_entry> list_payload(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length,
                                       const std::string& shown, std::optional<listed_compression>* compression = nullptr);
