// Small PE files and icons made byte by byte, for the packer's refusal rows and the fuzzers'
// seeds: a DLL with an export table or an import table of any length, a launcher image of two
// sections, an icon of any number of images; each row then changes what it needs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pe_builder {

inline void put(std::string& out, std::size_t at, std::uint64_t value, unsigned width) {
    if (out.size() < at + width) out.resize(at + width, '\0');
    for (unsigned i = 0; i < width; ++i) out[at + i] = static_cast<char>(value >> (8 * i));
}

inline std::string little(std::uint64_t value, unsigned width) {
    std::string out;
    put(out, 0, value, width);
    return out;
}

inline std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

constexpr std::uint32_t DLL_CHARACTERISTICS = 0x2022;  // DLL, executable, large addresses
constexpr std::uint32_t PROGRAM_CHARACTERISTICS = 0x0022;
constexpr std::uint32_t DATA_SECTION = 0x40000040;     // initialized, readable
constexpr std::uint32_t SIGNATURE_AT = 0x40;
constexpr std::uint32_t FILE_HEADER_AT = SIGNATURE_AT + 4;
constexpr std::uint32_t OPTIONAL_AT = FILE_HEADER_AT + 20;
constexpr std::uint32_t OPTIONAL_BYTES = 240;
constexpr std::uint32_t SECTION_TABLE_AT = OPTIONAL_AT + OPTIONAL_BYTES;

struct section {
    std::string name;
    std::uint32_t address;
    std::string data;
    std::uint32_t virtual_size = 0;  // 0: the data's size
    std::uint32_t raw_offset = 0;    // 0: after the previous section's data
    std::uint32_t characteristics = DATA_SECTION;
};

struct image {
    std::uint16_t machine = 0x8664;
    std::uint16_t characteristics = DLL_CHARACTERISTICS;
    std::uint16_t magic = 0x20B;
    std::uint16_t optional_bytes = OPTIONAL_BYTES;
    std::uint32_t directory_count = 16;
    std::array<std::pair<std::uint32_t, std::uint32_t>, 16> directories{};  // address, bytes
    std::uint32_t symbol_table = 0;
    std::uint32_t headers_bytes = 0x400;
    std::uint32_t file_alignment = 0x200;
    std::uint32_t section_alignment = 0x1000;
    std::uint16_t subsystem = 2;
    std::vector<section> sections;
};

// The file: headers, then each section's data on the file alignment, in the order given.
inline std::string build(const image& layout) {
    std::string out(layout.headers_bytes, '\0');
    put(out, 0, 0x5A4D, 2);
    put(out, 0x3C, SIGNATURE_AT, 4);
    put(out, SIGNATURE_AT, 0x00004550, 4);
    put(out, FILE_HEADER_AT, layout.machine, 2);
    put(out, FILE_HEADER_AT + 2, layout.sections.size(), 2);
    put(out, FILE_HEADER_AT + 8, layout.symbol_table, 4);
    put(out, FILE_HEADER_AT + 16, layout.optional_bytes, 2);
    put(out, FILE_HEADER_AT + 18, layout.characteristics, 2);
    put(out, OPTIONAL_AT, layout.magic, 2);
    put(out, OPTIONAL_AT + 24, 0x180000000ull, 8);
    put(out, OPTIONAL_AT + 32, layout.section_alignment, 4);
    put(out, OPTIONAL_AT + 36, layout.file_alignment, 4);
    put(out, OPTIONAL_AT + 60, layout.headers_bytes, 4);
    put(out, OPTIONAL_AT + 68, layout.subsystem, 2);
    put(out, OPTIONAL_AT + 108, layout.directory_count, 4);
    for (std::size_t i = 0; i < layout.directories.size() && 112 + 8 * (i + 1) <= layout.optional_bytes; ++i) {
        put(out, OPTIONAL_AT + 112 + 8 * i, layout.directories[i].first, 4);
        put(out, OPTIONAL_AT + 112 + 8 * i + 4, layout.directories[i].second, 4);
    }
    std::uint64_t end_of_image = layout.section_alignment;
    std::uint64_t next_raw = layout.headers_bytes;
    const std::uint32_t table = OPTIONAL_AT + layout.optional_bytes;
    for (std::size_t i = 0; i < layout.sections.size(); ++i) {
        const section& s = layout.sections[i];
        const std::uint64_t raw_size = round_up(s.data.size(), layout.file_alignment);
        const std::uint64_t raw_offset = s.raw_offset != 0 ? s.raw_offset : next_raw;
        const std::size_t at = table + 40 * i;
        out.resize(std::max<std::size_t>(out.size(), at + 40), '\0');
        out.replace(at, std::min<std::size_t>(s.name.size(), 8), s.name.substr(0, 8));
        put(out, at + 8, s.virtual_size != 0 ? s.virtual_size : s.data.size(), 4);
        put(out, at + 12, s.address, 4);
        put(out, at + 16, raw_size, 4);
        put(out, at + 20, raw_offset, 4);
        put(out, at + 36, s.characteristics, 4);
        if (out.size() < raw_offset + raw_size) out.resize(raw_offset + raw_size, '\0');
        out.replace(raw_offset, s.data.size(), s.data);
        next_raw = std::max<std::uint64_t>(next_raw, raw_offset + raw_size);
        end_of_image = std::max<std::uint64_t>(end_of_image, round_up(s.address + s.data.size(), layout.section_alignment));
    }
    put(out, OPTIONAL_AT + 56, end_of_image, 4);
    return out;
}

constexpr std::uint32_t TABLE_ADDRESS = 0x1000;

// A DLL whose export table names names times one name of filler_bytes letters, then each of
// the last names.
inline image export_dll(std::uint32_t names, const std::vector<std::string>& last = {}, std::size_t filler_bytes = 1) {
    const std::uint32_t count = names + static_cast<std::uint32_t>(last.size());
    std::string data(40, '\0');
    put(data, 24, count, 4);
    put(data, 32, TABLE_ADDRESS + 40, 4);
    const std::uint32_t strings = TABLE_ADDRESS + 40 + 4 * count;
    std::string text(filler_bytes, 'x');
    text += '\0';
    std::vector<std::uint32_t> at_last;
    for (const std::string& name : last) {
        at_last.push_back(strings + static_cast<std::uint32_t>(text.size()));
        text += name;
        text += '\0';
    }
    for (std::uint32_t i = 0; i < names; ++i) data += little(strings, 4);
    for (std::uint32_t address : at_last) data += little(address, 4);
    data += text;
    image layout;
    layout.directories[0] = {TABLE_ADDRESS, 40};
    layout.sections.push_back({".edata", TABLE_ADDRESS, data});
    return layout;
}

// A DLL whose import table has descriptors entries, each naming the DLL name, then its
// closing entry unless closed is false; with run_code exported.
inline image import_dll(std::uint32_t descriptors, const std::string& name = "missing.dll", bool closed = true) {
    image layout = export_dll(0, {"run_code"});
    const std::uint32_t address = 0x200000;
    const std::uint32_t table = address + static_cast<std::uint32_t>(round_up(name.size() + 1, 16));
    std::string data = name;
    data.resize(table - address, '\0');
    for (std::uint32_t i = 0; i < descriptors; ++i) {
        std::string descriptor(20, '\0');
        put(descriptor, 12, address, 4);
        data += descriptor;
    }
    if (closed) data += std::string(20, '\0');
    layout.directories[1] = {table, 20 * (descriptors + 1)};
    layout.sections.push_back({".idata", address, data});
    return layout;
}

// A launcher image: code, then the payload section with its length field and content, 4 MiB
// of address space between them for the resources.
inline image launcher_image(const std::string& content = "") {
    image layout;
    layout.characteristics = PROGRAM_CHARACTERISTICS;
    layout.sections.push_back({".text", TABLE_ADDRESS, std::string(0x200, '\xC3'), 0, 0, 0x60000020});
    layout.sections.push_back({".payload", 0x402000, little(content.size(), 8) + content});
    return layout;
}

// An icon of count directory entries, each of 40 bytes at its own place, or all of them at
// the first image's place when shared.
inline std::string icon(std::uint32_t count, bool shared = false, std::uint32_t image_bytes = 40) {
    std::string out = little(0, 2) + little(1, 2) + little(count, 2);
    const std::uint32_t first = 6 + 16 * count;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string entry(16, '\0');
        put(entry, 0, 16, 1);
        put(entry, 1, 16, 1);
        put(entry, 4, 1, 2);
        put(entry, 6, 32, 2);
        put(entry, 8, image_bytes, 4);
        put(entry, 12, shared ? first : first + i * image_bytes, 4);
        out += entry;
    }
    out += std::string(static_cast<std::size_t>(image_bytes) * (shared ? 1 : count), '\x55');
    return out;
}

}  // namespace pe_builder
