// The bounds-checked field reader of PE files and the address translation.
#include "packer/pe/pe_file.h"

#include "packer/files/file_system.h"
#include "packer/files/little_endian.h"
#include "packer/files/pack_error.h"

pe_file::pe_file(const std::filesystem::path& path, const std::string& display)
    : file_(open_file(path, "rb"), std::fclose), display_(display) {
    if (!file_) fail("cannot be read");
    std::fseek(file_.get(), 0, SEEK_END);
    size_ = static_cast<std::uint64_t>(std::ftell(file_.get()));
}

void pe_file::fail(const std::string& what) const { throw pack_error(display_ + ": " + what); }

bool pe_file::read(std::uint64_t offset, unsigned width, std::uint64_t& value) const {
    std::uint8_t bytes[8];
    if (offset > size_ || width > size_ - offset) return false;
    if (std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET) != 0) return false;
    if (std::fread(bytes, 1, width, file_.get()) != width) return false;
    value = read_little_endian(bytes, width);
    return true;
}

std::uint64_t pe_file::field(std::uint64_t offset, unsigned width, const char* what) const {
    std::uint64_t value = 0;
    if (!read(offset, width, value)) fail(std::string("is damaged: its ") + what + " lies outside the file");
    return value;
}

std::string pe_file::name_at(std::uint64_t offset) const {
    std::string name;
    std::uint64_t c = 0;
    while (name.size() < MAX_PE_NAME_BYTES && read(offset + name.size(), 1, c) && c != 0) {
        name += static_cast<char>(c);
    }
    return c == 0 ? name : std::string();
}

std::vector<pe_section> read_section_table(const pe_file& pe, std::uint64_t table, std::uint64_t count) {
    std::vector<pe_section> sections;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = table + i * SECTION_HEADER_BYTES;
        sections.push_back({pe.field(at + 12, 4, "section table"), pe.field(at + 8, 4, "section table"),
                            pe.field(at + 20, 4, "section table"), pe.field(at + 16, 4, "section table")});
    }
    return sections;
}

bool file_offset(const std::vector<pe_section>& sections, std::uint64_t rva, std::uint64_t& offset) {
    for (const pe_section& s : sections) {
        const std::uint64_t extent = s.virtual_size > s.raw_size ? s.virtual_size : s.raw_size;
        if (rva >= s.address && rva < s.address + extent && rva - s.address < s.raw_size) {
            offset = s.raw_offset + (rva - s.address);
            return true;
        }
    }
    return false;
}
