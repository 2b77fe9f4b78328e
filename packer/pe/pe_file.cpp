// Reading a PE file's headers into types, in file order, each part checked against the bytes
// it needs before it is read; and the translation of addresses through the section table.
#include "packer/pe/pe_file.h"

#include "packer/files/file_system.h"
#include "packer/files/pack_error.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// open_pe_image and pe_image_of differ in the reader they build; both hand it to image_from, which
// reads the first 4096 bytes, or more if the section table needs it, and has read_pe_headers check
// and decode them. A file that is not PE yields nullopt, and an inconsistent one throws through
// pe_headers::fail. read_pe_headers enforces that sections are in address order and apart, and
// data_at depends on this for its binary search. The resulting pe_image keeps the reader and loads
// a section's data when first asked, which serves bytes_at, name_at and field_at.
std::string number(std::uint64_t value) { return std::to_string(value); }

// The bytes that the headers are read from, for messages: the file, or its first part.
std::string end_of(const byte_buffer& start, std::uint64_t file_size) {
    if (start.size() >= file_size) return "the end of the file (" + number(file_size) + " bytes)";
    return "the first " + number(start.size()) + " bytes, where the headers must lie";
}

// at is the offset of the machine field, just behind the signature; the caller has checked that
// the whole header lies in in.
pe_file_header file_header_at(const byte_buffer& in, std::size_t at) {
    pe_file_header header;
    header.machine = static_cast<std::uint16_t>(read16(in, at));
    header.section_count = static_cast<std::uint16_t>(read16(in, at + FILE_HEADER_SECTION_COUNT));
    header.time_stamp = read32(in, at + 4);
    header.symbol_table_offset = read32(in, at + 8);
    header.symbol_count = read32(in, at + 12);
    header.optional_header_bytes = static_cast<std::uint16_t>(read16(in, at + 16));
    header.characteristics = static_cast<std::uint16_t>(read16(in, at + 18));
    return header;
}

// The PE32+ fields; the caller has checked that the fixed part and the directories lie in in.
pe_optional_header optional_header_at(const byte_buffer& in, std::size_t at) {
    pe_optional_header header;
    header.magic = static_cast<std::uint16_t>(read16(in, at));
    // Eight bytes at 24 is the PE32+ layout; a PE32 header has a four-byte base at 28, so this
    // must not be used for one.
    header.image_base = read_little_endian(&in[at + 24], 8);
    header.section_alignment = read32(in, at + 32);
    header.file_alignment = read32(in, at + 36);
    header.image_bytes = read32(in, at + OPTIONAL_IMAGE_BYTES);
    header.headers_bytes = read32(in, at + 60);
    header.subsystem = static_cast<std::uint16_t>(read16(in, at + OPTIONAL_SUBSYSTEM));
    header.stack_reserve = read_little_endian(&in[at + OPTIONAL_STACK_RESERVE], 8);
    header.directory_count = read32(in, at + 108);
    return header;
}

pe_section_header section_header_at(const byte_buffer& in, std::size_t at) {
    pe_section_header section;
    const char* name = reinterpret_cast<const char*>(&in[at]);
    // A name of eight characters, such as .payload, fills the field and has no terminator, so the
    // length is capped.
    section.name.assign(name, strnlen(name, SECTION_NAME_BYTES));
    section.virtual_size = read32(in, at + SECTION_VIRTUAL_SIZE);
    section.address = read32(in, at + SECTION_ADDRESS);
    section.raw_size = read32(in, at + SECTION_RAW_SIZE);
    section.raw_offset = read32(in, at + SECTION_RAW_OFFSET);
    section.characteristics = read32(in, at + SECTION_CHARACTERISTICS);
    return section;
}

// The addresses a section takes when loaded: its virtual size, or its data's when that is 0.
std::uint64_t virtual_end(const pe_section_header& section) {
    // Widened before adding, since both fields are 32-bit and their sum can pass 4 GiB.
    return std::uint64_t(section.address) + (section.virtual_size != 0 ? section.virtual_size : section.raw_size);
}

// No two sections' data share a byte of the file, so that reading all of them never reads
// more than the file.
void check_section_data_apart(const pe_headers& pe) {
    std::vector<const pe_section_header*> by_offset;
    for (const pe_section_header& section : pe.sections) {
        // Sections without data take no room in the file, so their offsets do not matter.
        if (section.raw_size != 0) by_offset.push_back(&section);
    }
    std::sort(by_offset.begin(), by_offset.end(), [](const pe_section_header* a, const pe_section_header* b) {
        return a->raw_offset < b->raw_offset;
    });
    // In offset order it is enough to compare neighbours. Ends are exclusive: data from 1024 to
    // 1536 may be followed directly by data at 1536.
    for (std::size_t i = 1; i < by_offset.size(); ++i) {
        const pe_section_header& before = *by_offset[i - 1];
        const std::uint64_t before_end = std::uint64_t(before.raw_offset) + before.raw_size;
        if (by_offset[i]->raw_offset < before_end) {
            pe.fail("the data of its sections " + before.name + " (offsets " + number(before.raw_offset) + " to " +
                    number(before_end) + ") and " + by_offset[i]->name + " (from " +
                    number(by_offset[i]->raw_offset) + ") overlap in the file");
        }
    }
}

}  // namespace

std::string hex_number(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

void pe_headers::fail(const std::string& what) const { throw pack_error(display + ": is damaged: " + what); }

pe_data_directory pe_headers::directory(unsigned index) const {
    return index < optional_header.directories.size() ? optional_header.directories[index] : pe_data_directory{};
}

// Finds the last section starting at or before rva. With a section at 0x1000 holding 0x200 bytes
// from offset 0x400, rva 0x1010 gives offset 0x410 with 0x1F0 bytes left.
std::optional<pe_file_span> pe_headers::data_at(std::uint64_t rva) const {
    const auto after = std::upper_bound(sections.begin(), sections.end(), rva,
                                        [](std::uint64_t address, const pe_section_header& section) {
                                            return address < section.address;
                                        });
    if (after == sections.begin()) return std::nullopt;
    const pe_section_header& section = *(after - 1);
    const std::uint64_t into = rva - section.address;
    // Measured against the data in the file, not the virtual size: the zero-filled tail of a
    // section has addresses but no bytes to read.
    if (into >= section.raw_size) return std::nullopt;
    return pe_file_span{std::uint64_t(section.raw_offset) + into, section.raw_size - into,
                        static_cast<std::size_t>(after - 1 - sections.begin())};
}

// The whole range must lie in one section's data. Comparing with what is left there avoids adding
// bytes to rva, which could wrap.
std::optional<std::uint64_t> pe_headers::file_offset(std::uint64_t rva, std::uint64_t bytes) const {
    const std::optional<pe_file_span> data = data_at(rva);
    if (!data || bytes > data->bytes) return std::nullopt;
    return data->offset;
}

bool starts_as_dos_program(const byte_buffer& start) {
    return start.size() >= DOS_HEADER_BYTES && read16(start, 0) == DOS_MAGIC;
}

std::optional<pe_headers> read_pe_headers(const byte_buffer& start, std::uint64_t file_size,
                                          const std::string& display) {
    // Up to the signature a mismatch means another kind of file and gives nullopt; from the file
    // header on, an inconsistency is reported as damage.
    if (!starts_as_dos_program(start)) return std::nullopt;
    pe_headers pe;
    pe.display = display;
    pe.file_size = file_size;
    pe.signature_offset = read32(start, DOS_NEW_HEADER_OFFSET);
    const std::uint64_t signature_end = std::uint64_t(pe.signature_offset) + SIGNATURE_BYTES;
    if (signature_end > start.size() || read32(start, pe.signature_offset) != PE_SIGNATURE) return std::nullopt;
    pe.file_header_offset = static_cast<std::uint32_t>(signature_end);

    // The file header, the optional header and the section table follow one another.
    if (signature_end + COFF_HEADER_BYTES > start.size()) {
        pe.fail("its file header at offset " + number(signature_end) + " runs past " + end_of(start, file_size));
    }
    pe.file_header = file_header_at(start, signature_end);
    pe.optional_header_offset = static_cast<std::uint32_t>(signature_end + COFF_HEADER_BYTES);
    const std::uint64_t optional_bytes = pe.file_header.optional_header_bytes;
    const std::uint64_t optional_end = pe.optional_header_offset + optional_bytes;
    if (optional_end > start.size()) {
        pe.fail("its optional header (" + number(optional_bytes) + " bytes at offset " +
                number(pe.optional_header_offset) + ") runs past " + end_of(start, file_size));
    }
    // Read on its own because it decides whether the rest has the PE32+ layout. Other images keep
    // an empty directory list and still get their sections.
    if (optional_bytes >= 2) pe.optional_header.magic = static_cast<std::uint16_t>(read16(start, pe.optional_header_offset));
    if (pe.is_pe32_plus()) {
        if (optional_bytes < PE32_PLUS_FIXED_BYTES) {
            pe.fail("its optional header is " + number(optional_bytes) + " bytes, fewer than the " +
                    number(PE32_PLUS_FIXED_BYTES) + " of a PE32+ header without directories");
        }
        pe.optional_header = optional_header_at(start, pe.optional_header_offset);
        const std::uint64_t count = pe.optional_header.directory_count;
        // A header of 240 bytes has 112 fixed ones and 128 for directories, which is room for
        // sixteen of eight bytes; a count of 17 fails here.
        if (PE32_PLUS_FIXED_BYTES + count * DATA_DIRECTORY_BYTES > optional_bytes) {
            pe.fail("its optional header holds " + number(optional_bytes - PE32_PLUS_FIXED_BYTES) +
                    " bytes of data directories, too few for the " + number(count) + " it counts");
        }
        // Directories past the sixteenth have no meaning; the count still had to fit.
        for (std::uint64_t i = 0; i < std::min<std::uint64_t>(count, MAX_DATA_DIRECTORIES); ++i) {
            const std::size_t at = pe.optional_header_offset + OPTIONAL_DIRECTORIES + i * DATA_DIRECTORY_BYTES;
            pe.optional_header.directories.push_back({read32(start, at), read32(start, at + 4)});
        }
    }

    // The table's place follows from the declared size of the optional header, not from how much
    // of it was decoded.
    pe.section_table_offset = static_cast<std::uint32_t>(optional_end);
    const std::uint64_t section_count = pe.file_header.section_count;
    if (optional_end + section_count * SECTION_HEADER_BYTES > start.size()) {
        pe.fail("its section table (" + number(section_count) + " sections of " + number(SECTION_HEADER_BYTES) +
                " bytes at offset " + number(optional_end) + ") runs past " + end_of(start, file_size));
    }
    for (std::uint64_t i = 0; i < section_count; ++i) {
        pe.sections.push_back(section_header_at(start, optional_end + i * SECTION_HEADER_BYTES));
        const pe_section_header& section = pe.sections.back();
        // Compared with the file size and not with start, which needs to hold only the headers. A
        // section without data may give any offset.
        if (section.raw_size != 0 && std::uint64_t(section.raw_offset) + section.raw_size > file_size) {
            pe.fail("its section " + section.name + " holds " + number(section.raw_size) + " bytes at offset " +
                    number(section.raw_offset) + ", past the end of the file (" + number(file_size) + " bytes)");
        }
        if (i == 0) continue;
        const pe_section_header& before = pe.sections[i - 1];
        // Equal addresses are refused too; data_at's search needs a strict order.
        if (section.address <= before.address) {
            pe.fail("its section " + section.name + " at address " + hex_number(section.address) + " follows the section " +
                    before.name + " at " + hex_number(before.address) + ": the sections are not in address order");
        }
        if (section.address < virtual_end(before)) {
            pe.fail("its sections " + before.name + " (addresses " + hex_number(before.address) + " to " +
                    hex_number(virtual_end(before)) + ") and " + section.name + " (from " + hex_number(section.address) +
                    ") overlap");
        }
    }
    check_section_data_apart(pe);
    return pe;
}

// loaded_ gets one empty slot per section. It is sized from headers_, since the parameter has been
// moved from by then, so headers_ has to be declared before loaded_.
pe_image::pe_image(pe_headers headers, pe_read_function read)
    : headers_(std::move(headers)), read_(std::move(read)), loaded_(headers_.sections.size()) {}

// The first request reads the section whole and later ones return the kept buffer. read_pe_headers
// has checked raw_size against the file size, so the allocation is no larger than the file.
const byte_buffer& pe_image::section_data(std::size_t index) const {
    std::optional<byte_buffer>& data = loaded_[index];
    if (!data) {
        const pe_section_header& section = headers_.sections[index];
        data.emplace(section.raw_size);
        if (!read_(section.raw_offset, section.raw_size, data->data())) {
            throw pack_error(headers_.display + ": cannot be read");
        }
    }
    return *data;
}

// The pointer leads into the buffer held by this image and must not outlive it. A null result
// means the range leaves the section's data; a failed read throws.
const std::uint8_t* pe_image::bytes_at(std::uint64_t rva, std::uint64_t bytes) const {
    const std::optional<pe_file_span> span = headers_.data_at(rva);
    if (!span || bytes > span->bytes) return nullptr;
    const std::size_t index = span->section;
    return section_data(index).data() + (span->offset - headers_.sections[index].raw_offset);
}

std::optional<std::string> pe_image::name_at(std::uint64_t rva) const {
    const std::optional<pe_file_span> span = headers_.data_at(rva);
    if (!span) return std::nullopt;
    // One byte beyond the longest name, so that a name of exactly MAX_PE_NAME_BYTES still has its
    // terminator in view. longest never exceeds what the section has left, so bytes_at does not
    // return null.
    const std::uint64_t longest = std::min<std::uint64_t>(span->bytes, MAX_PE_NAME_BYTES + 1);
    const std::uint8_t* at = bytes_at(rva, longest);
    const void* end = std::memchr(at, 0, static_cast<std::size_t>(longest));
    if (end == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(at), static_cast<const std::uint8_t*>(end) - at);
}

std::optional<std::uint64_t> pe_image::field_at(std::uint64_t rva, unsigned width) const {
    const std::uint8_t* at = bytes_at(rva, width);
    if (at == nullptr) return std::nullopt;
    return read_little_endian(at, width);
}

namespace {

// The end of the section table as the file header at the start of start gives it, so that a
// table longer than the first read can be read whole; 0 when start does not tell.
std::uint64_t section_table_end(const byte_buffer& start) {
    if (!starts_as_dos_program(start)) return 0;
    const std::uint64_t file_header = std::uint64_t(read32(start, DOS_NEW_HEADER_OFFSET)) + SIGNATURE_BYTES;
    if (file_header + COFF_HEADER_BYTES > start.size()) return 0;
    // With the file header at 132, an optional header of 240 bytes and 100 sections, the end is
    // 132 + 20 + 240 + 4000 = 4392, past the first read.
    return file_header + COFF_HEADER_BYTES + read16(start, file_header + 16) +
           std::uint64_t(read16(start, file_header + 2)) * SECTION_HEADER_BYTES;
}

constexpr std::size_t FIRST_READ_BYTES = 4096;

std::optional<pe_image> image_from(std::uint64_t file_size, const pe_read_function& read, const std::string& display) {
    byte_buffer start(static_cast<std::size_t>(std::min<std::uint64_t>(file_size, FIRST_READ_BYTES)));
    if (!read(0, start.size(), start.data())) throw pack_error(display + ": cannot be read");
    // Capped at the file size, so a table said to run past the end is left for read_pe_headers to
    // report; a 0 leads to no second read.
    const std::uint64_t table_end = std::min(section_table_end(start), file_size);
    if (table_end > start.size()) {
        start.resize(static_cast<std::size_t>(table_end));
        if (!read(0, start.size(), start.data())) throw pack_error(display + ": cannot be read");
    }
    std::optional<pe_headers> headers = read_pe_headers(start, file_size, display);
    if (!headers) return std::nullopt;
    return pe_image(std::move(*headers), read);
}

}  // namespace

std::optional<pe_image> open_pe_image(const std::filesystem::path& path, const std::string& display) {
    // Shared, because the reader is copied into the image and needs the file open for later
    // section reads; the last copy closes it. The deleter runs for a null pointer too, hence its
    // test.
    const std::shared_ptr<std::FILE> file(open_file(path, "rb"), [](std::FILE* f) { if (f) std::fclose(f); });
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(usable_path(path), error);
    if (!file || error) throw pack_error(display + ": cannot be read");
    const pe_read_function read = [file](std::uint64_t offset, std::size_t count, std::uint8_t* out) {
        // Each read seeks first, so sections can be loaded in any order.
        return seek_file(file.get(), offset) && std::fread(out, 1, count, file.get()) == count;
    };
    return image_from(size, read, display);
}

// The reader refers to bytes and does not copy them, so bytes must outlive the returned image.
std::optional<pe_image> pe_image_of(const byte_buffer& bytes, const std::string& display) {
    const pe_read_function read = [&bytes](std::uint64_t offset, std::size_t count, std::uint8_t* out) {
        // Subtracting after the first test keeps a large offset plus count from wrapping.
        if (offset > bytes.size() || count > bytes.size() - offset) return false;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), count, out);
        return true;
    };
    return image_from(bytes.size(), read, display);
}
