// The launcher image's layout as read, planned and written: PE header checks, the section
// table with the resource section put into the gap, and one streaming copy that computes the
// checksum of the bytes as written.
#include "packer/image/launcher_image.h"

#include "packer/files/file_system.h"
#include "packer/files/pack_error.h"
#include "packer/image/resource_section.h"
#include "packer/pe/pe_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t PAGE_BYTES = 4096;
constexpr std::uint64_t IMAGE_LIMIT_BYTES = 0x100000000ull;
constexpr std::size_t COPY_CHUNK_BYTES = 1 << 20;
constexpr std::size_t HEADER_PROBE_BYTES = 4096;  // DOS header, PE headers and section table
constexpr std::size_t DOS_HEADER_BYTES = 0x40;
constexpr std::size_t SIGNATURE_AND_COFF_BYTES = 4 + COFF_HEADER_BYTES;
constexpr std::size_t SECTION_NAME_BYTES = 8;
constexpr unsigned LENGTH_FIELD_BYTES = 8;
constexpr std::uint32_t SECTION_INITIALIZED_DATA = 0x00000040;
constexpr std::uint32_t SECTION_READ = 0x40000000;
const char PAYLOAD_SECTION[] = ".payload";
const char RESOURCE_SECTION[] = ".rsrc";

// Offsets in the COFF header (after the signature's 4 bytes are counted from the PE offset).
constexpr std::size_t COFF_MACHINE = 4;
constexpr std::size_t COFF_SECTION_COUNT = 6;
constexpr std::size_t COFF_SYMBOL_TABLE = 12;
constexpr std::size_t COFF_OPTIONAL_HEADER_BYTES = 20;
// Offsets in the PE32+ optional header.
constexpr std::size_t OPTIONAL_MAGIC = 0;
constexpr std::size_t INITIALIZED_DATA_SIZE = 8;
constexpr std::size_t SECTION_ALIGNMENT = 32;
constexpr std::size_t FILE_ALIGNMENT = 36;
constexpr std::size_t IMAGE_SIZE = 56;
constexpr std::size_t HEADERS_SIZE = 60;
constexpr std::size_t CHECKSUM = 64;
constexpr std::size_t SUBSYSTEM = 68;
constexpr std::size_t DIRECTORY_COUNT = 108;
constexpr std::size_t DIRECTORIES = 112;
constexpr std::size_t DIRECTORY_ENTRY_BYTES = 8;
constexpr std::size_t RESOURCE_DIRECTORY = 2;
constexpr std::size_t CERTIFICATE_DIRECTORY = 4;
// Offsets in a section header.
constexpr std::size_t SECTION_VIRTUAL_SIZE = 8;
constexpr std::size_t SECTION_ADDRESS = 12;
constexpr std::size_t SECTION_RAW_SIZE = 16;
constexpr std::size_t SECTION_RAW_OFFSET = 20;
constexpr std::size_t SECTION_CHARACTERISTICS = 36;

std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

void put_section_header(byte_buffer& headers, std::size_t at, const image_section& section) {
    std::memset(&headers[at], 0, SECTION_HEADER_BYTES);
    std::memcpy(&headers[at], section.name.data(), std::min(section.name.size(), SECTION_NAME_BYTES));
    set32(headers, at + SECTION_VIRTUAL_SIZE, section.virtual_size);
    set32(headers, at + SECTION_ADDRESS, section.address);
    set32(headers, at + SECTION_RAW_SIZE, section.raw_size);
    set32(headers, at + SECTION_RAW_OFFSET, section.raw_offset);
    set32(headers, at + SECTION_CHARACTERISTICS, section.characteristics);
}

// The PE checksum: 16-bit words summed with end-around carry, the checksum field itself
// counted as zero, then the file length added.
class pe_checksum {
public:
    explicit pe_checksum(std::uint64_t field_offset) : field_offset_(field_offset) {}

    void add(const std::uint8_t* data, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++offset_) {
            std::uint8_t byte = data[i];
            if (offset_ >= field_offset_ && offset_ < field_offset_ + 4) byte = 0;
            if (offset_ % 2 == 0) {
                low_byte_ = byte;
            } else {
                fold(low_byte_ | (static_cast<std::uint32_t>(byte) << 8));
            }
        }
    }

    std::uint32_t finish() {
        if (offset_ % 2 != 0) fold(low_byte_);
        return static_cast<std::uint32_t>(sum_ + offset_);
    }

private:
    void fold(std::uint32_t word) {
        sum_ += word;
        sum_ = (sum_ & 0xFFFF) + (sum_ >> 16);
    }

    std::uint64_t field_offset_;
    std::uint64_t offset_ = 0;
    std::uint64_t sum_ = 0;
    std::uint32_t low_byte_ = 0;
};

}  // namespace

image_layout read_image_layout(const fs::path& path, const std::string& shown) {
    const auto malformed = [&](const std::string& why) {
        return pack_error(shown + ": not a launcher image: " + why);
    };
    std::ifstream in(path, std::ios::binary);
    std::error_code error;
    image_layout layout;
    layout.file_size = fs::file_size(path, error);
    if (!in || error) throw pack_error(shown + ": the launcher image cannot be read");
    byte_buffer& headers = layout.headers;
    headers.assign(HEADER_PROBE_BYTES, 0);
    in.read(reinterpret_cast<char*>(headers.data()), static_cast<std::streamsize>(headers.size()));
    if (in.gcount() < static_cast<std::streamsize>(DOS_HEADER_BYTES) || headers[0] != 'M' || headers[1] != 'Z') {
        throw malformed("no DOS header");
    }
    const std::size_t pe = read32(headers, DOS_NEW_HEADER_OFFSET);
    const std::size_t optional = pe + SIGNATURE_AND_COFF_BYTES;
    if (pe > HEADER_PROBE_BYTES - SIGNATURE_AND_COFF_BYTES - DIRECTORIES - 16 * DIRECTORY_ENTRY_BYTES ||
        std::memcmp(&headers[pe], "PE\0\0", 4) != 0) {
        throw malformed("no PE header");
    }
    if (read16(headers, pe + COFF_MACHINE) != MACHINE_AMD64 ||
        read16(headers, optional + OPTIONAL_MAGIC) != OPTIONAL_MAGIC_PE32_PLUS) {
        throw malformed("not a PE32+ x86-64 image");
    }
    if (read32(headers, pe + COFF_SYMBOL_TABLE) != 0) throw malformed("it still carries a symbol table");
    if (read32(headers, optional + DIRECTORY_COUNT) <= CERTIFICATE_DIRECTORY) throw malformed("too few data directories");
    if (read32(headers, optional + DIRECTORIES + CERTIFICATE_DIRECTORY * DIRECTORY_ENTRY_BYTES + 4) != 0) {
        throw malformed("it is signed; sign the packed launcher instead");
    }
    const std::size_t section_count = read16(headers, pe + COFF_SECTION_COUNT);
    layout.optional_header = optional;
    layout.section_table = optional + read16(headers, pe + COFF_OPTIONAL_HEADER_BYTES);
    const std::size_t headers_size = read32(headers, optional + HEADERS_SIZE);
    if (headers_size > HEADER_PROBE_BYTES || headers_size > layout.file_size ||
        layout.section_table + section_count * SECTION_HEADER_BYTES > headers_size) {
        throw malformed("its section table lies outside the headers");
    }
    headers.resize(headers_size);
    layout.subsystem = static_cast<std::uint16_t>(read16(headers, optional + SUBSYSTEM));
    layout.file_alignment = std::max<std::uint32_t>(read32(headers, optional + FILE_ALIGNMENT), 1);
    layout.section_alignment = std::max<std::uint32_t>(read32(headers, optional + SECTION_ALIGNMENT), 1);

    for (std::size_t i = 0; i < section_count; ++i) {
        const std::size_t at = layout.section_table + i * SECTION_HEADER_BYTES;
        const char* name = reinterpret_cast<const char*>(&headers[at]);
        layout.sections.push_back({std::string(name, strnlen(name, SECTION_NAME_BYTES)),
                                   read32(headers, at + SECTION_VIRTUAL_SIZE), read32(headers, at + SECTION_ADDRESS),
                                   read32(headers, at + SECTION_RAW_SIZE), read32(headers, at + SECTION_RAW_OFFSET),
                                   read32(headers, at + SECTION_CHARACTERISTICS)});
        if (i > 0 && layout.sections[i].address <= layout.sections[i - 1].address) {
            throw malformed("its sections are not in address order");
        }
    }
    if (section_count < 2 || layout.sections.back().name != PAYLOAD_SECTION) {
        throw malformed("its last section is not the payload");
    }
    const image_section& payload = layout.sections.back();
    if (std::uint64_t(payload.raw_offset) + payload.raw_size != layout.file_size ||
        payload.raw_size < LENGTH_FIELD_BYTES || payload.raw_offset < headers_size) {
        throw malformed("its payload section does not end the file");
    }
    for (std::size_t i = 0; i + 1 < section_count; ++i) {
        if (std::uint64_t(layout.sections[i].raw_offset) + layout.sections[i].raw_size > payload.raw_offset) {
            throw malformed("a section's data lies after the payload's");
        }
    }

    // An earlier resource section just before the payload is written anew; otherwise the new
    // one needs the free slot after the section table.
    layout.kept_sections = section_count - 1;
    if (layout.sections[section_count - 2].name == RESOURCE_SECTION) {
        layout.kept_sections = section_count - 2;
    } else {
        const std::size_t slot = layout.section_table + section_count * SECTION_HEADER_BYTES;
        const bool slot_free = slot + SECTION_HEADER_BYTES <= headers_size &&
                               std::all_of(&headers[slot], &headers[slot] + SECTION_HEADER_BYTES,
                                           [](std::uint8_t byte) { return byte == 0; });
        if (!slot_free) throw malformed("its headers have no room for one more section");
    }
    const image_section& last_kept = layout.sections[layout.kept_sections - 1];
    layout.resource_address =
        static_cast<std::uint32_t>(round_up(std::uint64_t(last_kept.address) + last_kept.virtual_size,
                                            layout.section_alignment));
    if (layout.resource_address >= payload.address) throw malformed("it leaves no room for resources");

    in.clear();
    in.seekg(static_cast<std::streamoff>(payload.raw_offset));
    std::uint8_t length_field[LENGTH_FIELD_BYTES];
    if (!in.read(reinterpret_cast<char*>(length_field), LENGTH_FIELD_BYTES)) {
        throw pack_error(shown + ": the launcher image cannot be read");
    }
    layout.payload_content_bytes = read_little_endian(length_field, LENGTH_FIELD_BYTES);
    if (layout.payload_content_bytes > payload.raw_size - LENGTH_FIELD_BYTES) {
        throw malformed("its payload length exceeds its section");
    }
    return layout;
}

image_plan plan_image(const image_layout& layout, const std::vector<resource>& resources,
                      std::uint64_t payload_bytes, std::uint16_t subsystem, const std::string& shown) {
    image_plan plan;
    plan.headers = layout.headers;
    byte_buffer& headers = plan.headers;
    const std::size_t optional = layout.optional_header;
    const image_section& old_payload = layout.sections.back();
    // Everything up to the end of the last kept section's data is copied as it is.
    plan.kept_bytes = layout.headers.size();
    for (std::size_t i = 0; i < layout.kept_sections; ++i) {
        const image_section& kept = layout.sections[i];
        if (kept.raw_size != 0) plan.kept_bytes = std::max<std::uint64_t>(plan.kept_bytes, kept.raw_offset + std::uint64_t(kept.raw_size));
    }

    image_section resource_header{RESOURCE_SECTION, old_payload.address - layout.resource_address,
                                  layout.resource_address, 0, 0, SECTION_INITIALIZED_DATA | SECTION_READ};
    plan.resource_data = resource_section(resources, layout.resource_address);
    const std::uint64_t resource_bytes = plan.resource_data.size();
    if (resource_bytes > resource_header.virtual_size) {
        throw pack_error(shown + ": the resources take " + std::to_string(resource_bytes) + " bytes, more than the " +
                         std::to_string(resource_header.virtual_size) + " bytes that the launcher image holds");
    }
    plan.resource_offset = round_up(plan.kept_bytes, layout.file_alignment);
    plan.resource_data.resize(round_up(resource_bytes, layout.file_alignment), 0);
    resource_header.raw_offset = static_cast<std::uint32_t>(plan.resource_offset);
    resource_header.raw_size = static_cast<std::uint32_t>(plan.resource_data.size());

    plan.payload_bytes = payload_bytes;
    const std::uint64_t section_bytes = LENGTH_FIELD_BYTES + payload_bytes;
    const std::uint64_t after_resources = plan.resource_offset + plan.resource_data.size();
    plan.payload_offset =
        section_bytes >= PAGE_ALIGNED_PAYLOAD_MINIMUM_BYTES ? round_up(after_resources, PAGE_BYTES) : after_resources;
    plan.payload_raw_size = round_up(section_bytes, layout.file_alignment);
    const std::uint64_t image_size = round_up(old_payload.address + section_bytes, layout.section_alignment);
    if (image_size >= IMAGE_LIMIT_BYTES || plan.payload_offset + plan.payload_raw_size >= IMAGE_LIMIT_BYTES) {
        throw pack_error(shown + ": the payload makes the image larger than 4 GiB");
    }
    image_section payload_header = old_payload;
    payload_header.virtual_size = static_cast<std::uint32_t>(section_bytes);
    payload_header.raw_offset = static_cast<std::uint32_t>(plan.payload_offset);
    payload_header.raw_size = static_cast<std::uint32_t>(plan.payload_raw_size);

    // The section table: kept sections as they are, then the resources and the payload; a
    // slot left by a shorter table is cleared.
    const std::size_t resource_at = layout.section_table + layout.kept_sections * SECTION_HEADER_BYTES;
    std::memset(&headers[resource_at], 0, (layout.sections.size() - layout.kept_sections) * SECTION_HEADER_BYTES);
    put_section_header(headers, resource_at, resource_header);
    put_section_header(headers, resource_at + SECTION_HEADER_BYTES, payload_header);
    const std::size_t pe = read32(headers, DOS_NEW_HEADER_OFFSET);
    set16(headers, pe + COFF_SECTION_COUNT, layout.kept_sections + 2);

    std::uint64_t initialized = resource_header.raw_size + payload_header.raw_size;
    for (std::size_t i = 0; i < layout.kept_sections; ++i) {
        if (layout.sections[i].characteristics & SECTION_INITIALIZED_DATA) initialized += layout.sections[i].raw_size;
    }
    set32(headers, optional + INITIALIZED_DATA_SIZE, initialized);
    set32(headers, optional + IMAGE_SIZE, image_size);
    set16(headers, optional + SUBSYSTEM, subsystem);
    const std::size_t resource_directory = optional + DIRECTORIES + RESOURCE_DIRECTORY * DIRECTORY_ENTRY_BYTES;
    set32(headers, resource_directory, layout.resource_address);
    set32(headers, resource_directory + 4, resource_bytes);
    plan.checksum_field = optional + CHECKSUM;
    set32(headers, plan.checksum_field, 0);
    return plan;
}

namespace {

// The executable as it is written: every byte goes into the file and into the checksum.
class image_sink : public byte_sink {
public:
    image_sink(const fs::path& output, std::size_t checksum_field)
        : output_(output), out_(output, std::ios::binary | std::ios::trunc), checksum_(checksum_field) {
        if (!out_) fail();
    }

    void write(const void* data, std::size_t count) override {
        checksum_.add(static_cast<const std::uint8_t*>(data), count);
        out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(count));
        if (!out_) fail();
        written_ += count;
    }

    void zeros_to(std::uint64_t offset) {
        static const std::uint8_t zeros[COPY_CHUNK_BYTES / 16] = {};
        while (written_ < offset) write(zeros, static_cast<std::size_t>(std::min<std::uint64_t>(offset - written_, sizeof zeros)));
    }

    std::uint64_t written() const { return written_; }

    // Puts the checksum of everything written into its field and closes the file.
    void finish(std::size_t checksum_field) {
        std::uint8_t field[4];
        write_little_endian(field, checksum_.finish(), 4);
        out_.seekp(static_cast<std::streamoff>(checksum_field));
        out_.write(reinterpret_cast<const char*>(field), 4);
        out_.close();
        if (!out_) fail();
    }

private:
    [[noreturn]] void fail() const { throw pack_error(shown(output_) + ": cannot be written"); }

    fs::path output_;
    std::ofstream out_;
    pe_checksum checksum_;
    std::uint64_t written_ = 0;
};

}  // namespace

void copy_file_part(const fs::path& file, std::uint64_t offset, std::uint64_t count, byte_sink& out) {
    const auto cannot_read = [&] { return pack_error(shown(file) + ": cannot be read"); };
    std::ifstream in(file, std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(offset))) throw cannot_read();
    std::vector<char> chunk(COPY_CHUNK_BYTES);
    while (count > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk.size()));
        if (!in.read(chunk.data(), static_cast<std::streamsize>(piece))) throw cannot_read();
        out.write(chunk.data(), piece);
        count -= piece;
    }
}

void write_image(const image_plan& plan, const fs::path& image, const std::function<void(byte_sink&)>& write_payload,
                 const fs::path& output) {
    image_sink out(output, plan.checksum_field);
    out.write(plan.headers.data(), plan.headers.size());
    copy_file_part(image, plan.headers.size(), plan.kept_bytes - plan.headers.size(), out);
    out.zeros_to(plan.resource_offset);
    out.write(plan.resource_data.data(), plan.resource_data.size());
    out.zeros_to(plan.payload_offset);
    std::uint8_t length_field[LENGTH_FIELD_BYTES];
    write_little_endian(length_field, plan.payload_bytes, LENGTH_FIELD_BYTES);
    out.write(length_field, LENGTH_FIELD_BYTES);
    const std::uint64_t payload_start = out.written();
    write_payload(out);
    if (out.written() - payload_start != plan.payload_bytes) {
        throw pack_error(shown(output) + ": the payload came out at " +
                         std::to_string(out.written() - payload_start) + " bytes, not the " +
                         std::to_string(plan.payload_bytes) + " planned");
    }
    out.zeros_to(plan.payload_offset + plan.payload_raw_size);
    out.finish(plan.checksum_field);
}
