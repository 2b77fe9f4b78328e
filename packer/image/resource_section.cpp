// The resource section's layout: every directory first (root, types, names), then the data
// entries, then the data, each piece on an 8-byte boundary.
#include "packer/image/resource_section.h"

#include <map>

namespace {

// Turns a flat list of resources into one block of bytes in two passes. The first sorts them into
// a nested map and assigns an offset to every directory, data entry and piece of data; the second
// writes the same pieces in the same sequence and fills those offsets in. The offsets hold only
// while both passes agree, so a change to the order or size of a piece in one needs the same
// change in the other.
constexpr std::size_t DIRECTORY_HEADER_BYTES = 16;
constexpr std::size_t DIRECTORY_ENTRY_BYTES = 8;
constexpr std::size_t DATA_ENTRY_BYTES = 16;
constexpr std::size_t DATA_ALIGNMENT_BYTES = 8;
// Set in an entry's offset when it leads to a further directory; left clear at the language level,
// where it leads to a data entry.
constexpr std::uint32_t SUBDIRECTORY_FLAG = 0x80000000;

// type -> name -> language -> the resource's index.
using resource_tree = std::map<std::uint16_t, std::map<std::uint16_t, std::map<std::uint16_t, std::size_t>>>;

std::size_t directory_bytes(std::size_t entries) { return DIRECTORY_HEADER_BYTES + entries * DIRECTORY_ENTRY_BYTES; }

std::size_t align_up(std::size_t value, std::size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// A directory header with only numbered entries, then each entry's id and offset.
template <typename Map, typename OffsetOf>
void put_directory(byte_buffer& out, const Map& entries, OffsetOf offset_of) {
    put32(out, 0);  // characteristics
    put32(out, 0);  // time stamp
    put32(out, 0);  // major and minor version
    put16(out, 0);  // named entries
    put16(out, entries.size());
    for (const auto& [id, child] : entries) {
        put32(out, id);
        put32(out, offset_of(id, child));
    }
}

}  // namespace

byte_buffer resource_section(const std::vector<resource>& resources, std::uint32_t section_address) {
    resource_tree tree;
    for (std::size_t i = 0; i < resources.size(); ++i) {
        // Of two resources with the same three ids the later one wins; the earlier gets no entry
        // and no data.
        tree[resources[i].type][resources[i].name][resources[i].language] = i;
    }

    // Offsets of every directory, in the order they are written.
    std::size_t next = directory_bytes(tree.size());
    std::map<std::uint16_t, std::size_t> type_offsets;
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::size_t> name_offsets;
    // With a single resource of 10 bytes the root takes 16 + 8 = 24 bytes, so the type's directory
    // starts at 24, the name's at 48, the data entry at 72 and the data at 88.
    for (const auto& [type, names] : tree) {
        type_offsets[type] = next;
        next += directory_bytes(names.size());
    }
    for (const auto& [type, names] : tree) {
        for (const auto& [name, languages] : names) {
            name_offsets[{type, name}] = next;
            next += directory_bytes(languages.size());
        }
    }
    // Both are indexed by position in the caller's list, while order decides where each one lands.
    std::vector<std::size_t> entry_offsets(resources.size());
    std::vector<std::size_t> data_offsets(resources.size());
    next = align_up(next, DATA_ALIGNMENT_BYTES);
    std::vector<std::size_t> order;  // resources in tree order
    for (const auto& [type, names] : tree) {
        for (const auto& [name, languages] : names) {
            for (const auto& [language, index] : languages) order.push_back(index);
        }
    }
    for (std::size_t index : order) {
        entry_offsets[index] = next;
        next += DATA_ENTRY_BYTES;
    }
    for (std::size_t index : order) {
        next = align_up(next, DATA_ALIGNMENT_BYTES);
        data_offsets[index] = next;
        next += resources[index].data.size();
    }

    byte_buffer out;
    out.reserve(next);
    put_directory(out, tree, [&](std::uint16_t type, const auto&) {
        return SUBDIRECTORY_FLAG | static_cast<std::uint32_t>(type_offsets[type]);
    });
    for (const auto& [type, names] : tree) {
        const std::uint16_t type_id = type;
        put_directory(out, names, [&](std::uint16_t name, const auto&) {
            return SUBDIRECTORY_FLAG | static_cast<std::uint32_t>(name_offsets[{type_id, name}]);
        });
    }
    for (const auto& [type, names] : tree) {
        for (const auto& [name, languages] : names) {
            put_directory(out, languages, [&](std::uint16_t, std::size_t index) {
                return static_cast<std::uint32_t>(entry_offsets[index]);
            });
        }
    }
    // Repeats the rounding done before the entries were placed, so that the first entry lands on
    // its planned offset.
    out.resize(align_up(out.size(), DATA_ALIGNMENT_BYTES), 0);
    for (std::size_t index : order) {
        // For a section loaded at 0x5000, data at offset 88 gets the address 0x5058.
        put32(out, section_address + data_offsets[index]);
        put32(out, resources[index].data.size());
        put32(out, 0);  // code page
        put32(out, 0);  // reserved
    }
    for (std::size_t index : order) {
        // Fills the gap up to the planned offset with zeros; nothing is padded after the last
        // data.
        out.resize(data_offsets[index], 0);
        out.insert(out.end(), resources[index].data.begin(), resources[index].data.end());
    }
    return out;
}
