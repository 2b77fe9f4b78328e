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

// Rebuilds a launcher executable around new resources and a new payload in three steps.
// read_image_layout checks the headers and sections and finds the address range for the resources.
// plan_image then works out the offsets, sizes and patched headers without touching a file.
// write_image follows the plan from front to back through image_sink, which sums the checksum as
// bytes pass and fills it in last. The kept sections are copied from the image file again at that
// point, so it must still be the file that the layout was read from.
constexpr std::uint64_t PAGE_BYTES = 4096;
constexpr std::uint64_t IMAGE_LIMIT_BYTES = 0x100000000ull;
constexpr std::size_t COPY_CHUNK_BYTES = 1 << 20;
constexpr std::size_t HEADER_PROBE_BYTES = 4096;  // a launcher image's headers lie in its first page
constexpr unsigned LENGTH_FIELD_BYTES = 8;
constexpr std::uint32_t SECTION_INITIALIZED_DATA = 0x00000040;
constexpr std::uint32_t SECTION_READ = 0x40000000;
const char PAYLOAD_SECTION[] = ".payload";
const char RESOURCE_SECTION[] = ".rsrc";

std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
    // 513 rounded to 512 gives 1024, while 512 stays 512. The alignment must not be zero;
    // launcher_headers refuses images whose alignments are.
    return (value + alignment - 1) / alignment * alignment;
}

// value & (value - 1) clears the lowest set bit, so only a power of two leaves nothing: 512 & 511
// is 0, 768 & 767 is 512.
bool is_power_of_two(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::string number(std::uint64_t value) { return std::to_string(value); }

void put_section_header(byte_buffer& headers, std::size_t at, const image_section& section) {
    // Clearing first pads a short name with zeros and leaves the header fields that are not set
    // below at zero. A name that fills the whole field, as .payload does, has no terminator.
    std::memset(&headers[at], 0, SECTION_HEADER_BYTES);
    std::memcpy(&headers[at], section.name.data(), std::min(section.name.size(), SECTION_NAME_BYTES));
    set32(headers, at + SECTION_VIRTUAL_SIZE, section.virtual_size);
    set32(headers, at + SECTION_ADDRESS, section.address);
    set32(headers, at + SECTION_RAW_SIZE, section.raw_size);
    set32(headers, at + SECTION_RAW_OFFSET, section.raw_offset);
    set32(headers, at + SECTION_CHARACTERISTICS, section.characteristics);
}

// The refusals of a file that is a PE image but not one laid out as a launcher image.
class layout_refusal {
public:
    explicit layout_refusal(const std::string& shown) : shown_(shown) {}
    [[noreturn]] void operator()(const std::string& why) const {
        throw pack_error(shown_ + ": not a launcher image: " + why);
    }

private:
    std::string shown_;
};

// The first bytes of the image, where its headers lie.
byte_buffer read_start(std::istream& in, std::uint64_t file_size, const std::string& shown) {
    // A file shorter than the probe gives a shorter buffer, since asking for the full page would
    // make the read fail.
    byte_buffer start(static_cast<std::size_t>(std::min<std::uint64_t>(file_size, HEADER_PROBE_BYTES)));
    if (!in.read(reinterpret_cast<char*>(start.data()), static_cast<std::streamsize>(start.size()))) {
        throw pack_error(shown + ": the launcher image cannot be read");
    }
    return start;
}

// The image's headers, read and checked as a PE file's, then as a launcher image's: x86-64
// PE32+, no symbol table, no signature, the section table inside headers of at most a page.
pe_headers launcher_headers(const byte_buffer& start, std::uint64_t file_size, const std::string& shown) {
    const layout_refusal refuse(shown);
    std::optional<pe_headers> read = read_pe_headers(start, file_size, shown);
    if (!read) refuse(starts_as_dos_program(start) ? "no PE header" : "no DOS header");
    const pe_headers& pe = *read;
    const pe_optional_header& optional = pe.optional_header;
    if (pe.file_header.machine != MACHINE_AMD64 || !pe.is_pe32_plus()) {
        refuse("not a PE32+ x86-64 image (machine " + hex_number(pe.file_header.machine) + ", optional header magic " +
               hex_number(optional.magic) + ")");
    }
    // A symbol table is found by its file offset, which plan_image does not adjust when it lays
    // the file out anew.
    if (pe.file_header.symbol_table_offset != 0) {
        refuse("it still carries a symbol table (at offset " + number(pe.file_header.symbol_table_offset) + ")");
    }
    // The resource directory comes before the certificate directory, so this check also guarantees
    // the entry that plan_image overwrites.
    if (optional.directory_count <= CERTIFICATE_DIRECTORY) {
        refuse("too few data directories (" + number(optional.directory_count) + "; the certificate directory is number " +
               number(CERTIFICATE_DIRECTORY + 1) + ")");
    }
    // A signature covers the file's contents, so it would no longer match once the image is
    // rewritten.
    if (pe.directory(CERTIFICATE_DIRECTORY).bytes != 0) refuse("it is signed; sign the packed launcher instead");
    const std::uint64_t table_end = pe.section_table_offset + std::uint64_t(pe.sections.size()) * SECTION_HEADER_BYTES;
    // read_image_layout cuts headers_bytes out of the probed start, so a larger value would run
    // past that buffer. The section table must end inside the same range because plan_image edits
    // it there.
    if (optional.headers_bytes > HEADER_PROBE_BYTES || optional.headers_bytes > file_size || table_end > optional.headers_bytes) {
        refuse("its section table lies outside the headers (the table ends at offset " + number(table_end) +
               ", the headers at " + number(optional.headers_bytes) + ", within a file of " + number(file_size) +
               " bytes and the first " + number(HEADER_PROBE_BYTES) + " that a launcher image's headers keep to)");
    }
    // round_up divides by these values later, and zero is refused here along with the rest.
    if (!is_power_of_two(optional.file_alignment) || !is_power_of_two(optional.section_alignment)) {
        refuse("its alignments are not powers of two (file " + number(optional.file_alignment) + ", sections " +
               number(optional.section_alignment) + ")");
    }
    return pe;
}

// The payload section last, its data ending the file (so after every other section's data);
// every section's data after the headers.
void check_section_data(const image_layout& layout, const layout_refusal& refuse) {
    const std::size_t section_count = layout.sections.size();
    // The count is tested first so that back() is not called on an empty table. place_resources
    // also relies on there being at least two sections when it looks at the one before the
    // payload.
    if (section_count < 2 || layout.sections.back().name != PAYLOAD_SECTION) refuse("its last section is not the payload");
    const image_section& payload = layout.sections.back();
    // Added in 64 bits, since two 32-bit fields can sum to more than 32 bits hold.
    const std::uint64_t payload_end = std::uint64_t(payload.raw_offset) + payload.raw_size;
    if (payload_end != layout.file_size) {
        refuse("its payload section does not end the file (its data ends at offset " + number(payload_end) +
               ", the file at " + number(layout.file_size) + ")");
    }
    if (payload.raw_size < LENGTH_FIELD_BYTES) {
        refuse("its payload section holds " + number(payload.raw_size) + " bytes, fewer than its " +
               number(LENGTH_FIELD_BYTES) + "-byte length");
    }
    // The PE reader has seen that no two sections' data overlap; none may overlap the headers.
    for (const image_section& section : layout.sections) {
        // A section without file data, such as one for zeroed variables, may carry offset 0 and
        // must not be refused for it.
        if (section.raw_size != 0 && section.raw_offset < layout.headers.size()) {
            refuse("the data of its section " + section.name + " at offset " + number(section.raw_offset) +
                   " lies inside its headers, which reach offset " + number(layout.headers.size()));
        }
    }
}

// Which sections are kept and where the resource section goes: an earlier resource section
// just before the payload is written anew; otherwise the new one needs the free slot after
// the section table. The resources take the address space from the last kept section to
// the payload.
void place_resources(image_layout& layout, const layout_refusal& refuse) {
    const std::size_t section_count = layout.sections.size();
    layout.kept_sections = section_count - 1;
    // With .text, .data, .rsrc and .payload, two sections are kept and the old .rsrc gives up its
    // place. With .text, .data and .payload, two are kept as well, but the table grows by one
    // header.
    if (layout.sections[section_count - 2].name == RESOURCE_SECTION) {
        layout.kept_sections = section_count - 2;
        if (layout.kept_sections == 0) refuse("it has no section before its resources and its payload");
    } else {
        // Headers may hold other data right after the table, so the slot counts as free only when
        // it lies inside the headers and is all zeros. The range test comes first and keeps the
        // scan within the buffer.
        const std::size_t slot = layout.section_table + section_count * SECTION_HEADER_BYTES;
        const byte_buffer& headers = layout.headers;
        const bool slot_free = slot + SECTION_HEADER_BYTES <= headers.size() &&
                               std::all_of(&headers[slot], &headers[slot] + SECTION_HEADER_BYTES,
                                           [](std::uint8_t byte) { return byte == 0; });
        if (!slot_free) {
            refuse("its headers have no room for one more section (the " + number(SECTION_HEADER_BYTES) +
                   " bytes at offset " + number(slot) + " of its " + number(headers.size()) + " are not free)");
        }
    }
    const image_section& last_kept = layout.sections[layout.kept_sections - 1];
    const image_section& payload = layout.sections.back();
    // A last kept section at 0x3000 with a virtual size of 0x1234 ends at 0x4234, so with an
    // alignment of 0x1000 the resources start at 0x5000. If the payload started there too, no room
    // would be left, hence the refusal on equality.
    const std::uint64_t resource_address =
        round_up(std::uint64_t(last_kept.address) + last_kept.virtual_size, layout.section_alignment);
    if (resource_address >= payload.address) {
        refuse("it leaves no room for resources (they would start at address " + hex_number(resource_address) +
               ", the payload starts at " + hex_number(payload.address) + ")");
    }
    layout.resource_address = static_cast<std::uint32_t>(resource_address);
}

// The length field at the start of the payload section, checked against the section.
std::uint64_t read_payload_length(std::istream& in, const image_layout& layout, const std::string& shown) {
    const image_section& payload = layout.sections.back();
    // A state flag left over from earlier reads would make the seek and the read fail.
    in.clear();
    in.seekg(static_cast<std::streamoff>(payload.raw_offset));
    std::uint8_t length_field[LENGTH_FIELD_BYTES];
    if (!in.read(reinterpret_cast<char*>(length_field), LENGTH_FIELD_BYTES)) {
        throw pack_error(shown + ": the launcher image cannot be read");
    }
    const std::uint64_t length = read_little_endian(length_field, LENGTH_FIELD_BYTES);
    // check_section_data has already refused a section smaller than the length field, so the
    // subtraction cannot wrap.
    if (length > payload.raw_size - LENGTH_FIELD_BYTES) {
        const layout_refusal refuse(shown);
        refuse("its payload length exceeds its section (" + number(length) + " bytes, the section holds " +
               number(payload.raw_size - LENGTH_FIELD_BYTES) + " after the length)");
    }
    return length;
}

// The PE checksum: 16-bit words summed with end-around carry, the checksum field itself
// counted as zero, then the file length added.
class pe_checksum {
public:
    explicit pe_checksum(std::uint64_t field_offset) : field_offset_(field_offset) {}

    // The offset and a pending low byte carry over between calls, so the result does not depend on
    // how the data is cut into pieces, even at odd lengths.
    void add(const std::uint8_t* data, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++offset_) {
            std::uint8_t byte = data[i];
            // The four bytes of the checksum field count as zero, whatever they hold.
            if (offset_ >= field_offset_ && offset_ < field_offset_ + 4) byte = 0;
            if (offset_ % 2 == 0) {
                low_byte_ = byte;
            } else {
                fold(low_byte_ | (static_cast<std::uint32_t>(byte) << 8));
            }
        }
    }

    std::uint32_t finish() {
        // An odd number of bytes leaves a low byte waiting; it is summed as a word whose high byte
        // is zero.
        if (offset_ % 2 != 0) fold(low_byte_);
        return static_cast<std::uint32_t>(sum_ + offset_);
    }

private:
    void fold(std::uint32_t word) {
        sum_ += word;
        // Adds the carry back in at the bottom: 0xFFFF plus 0x0002 is 0x10001, which folds to
        // 0x0002. The sum stays within 16 bits after each word, as even 0x1FFFE folds to 0xFFFF.
        sum_ = (sum_ & 0xFFFF) + (sum_ >> 16);
    }

    std::uint64_t field_offset_;
    std::uint64_t offset_ = 0;
    std::uint64_t sum_ = 0;
    std::uint32_t low_byte_ = 0;
};

}  // namespace

image_layout read_image_layout(std::istream& in, std::uint64_t file_size, const std::string& shown) {
    const byte_buffer start = read_start(in, file_size, shown);
    const pe_headers pe = launcher_headers(start, file_size, shown);
    image_layout layout;
    layout.file_size = file_size;
    // The copy starts at the file's first byte, so the header offsets stored below serve both as
    // file offsets and as indexes into this buffer.
    layout.headers.assign(start.begin(), start.begin() + pe.optional_header.headers_bytes);
    layout.file_header = pe.file_header_offset;
    layout.optional_header = pe.optional_header_offset;
    layout.section_table = pe.section_table_offset;
    layout.file_alignment = pe.optional_header.file_alignment;
    layout.section_alignment = pe.optional_header.section_alignment;
    layout.subsystem = pe.optional_header.subsystem;
    layout.sections = pe.sections;
    // This order matters: place_resources relies on the payload being the last of at least two
    // sections, and read_payload_length on its section being large enough for the length.
    check_section_data(layout, layout_refusal(shown));
    place_resources(layout, layout_refusal(shown));
    layout.payload_content_bytes = read_payload_length(in, layout, shown);
    return layout;
}

std::uint64_t resource_room_bytes(const image_layout& layout) {
    // Always above zero for a layout that was read here, as place_resources refuses a resource
    // address at or beyond the payload's.
    return layout.sections.back().address - std::uint64_t(layout.resource_address);
}

image_layout read_image_layout(const fs::path& path, const std::string& shown) {
    std::ifstream in(path, std::ios::binary);
    std::error_code error;
    const std::uint64_t file_size = fs::file_size(path, error);
    if (!in || error) throw pack_error(shown + ": the launcher image cannot be read");
    return read_image_layout(in, file_size, shown);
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
    // The furthest end is taken over all kept sections, so the table need not list them in file
    // order. Sections without file data do not count.
    for (std::size_t i = 0; i < layout.kept_sections; ++i) {
        const image_section& kept = layout.sections[i];
        if (kept.raw_size != 0) plan.kept_bytes = std::max<std::uint64_t>(plan.kept_bytes, kept.raw_offset + std::uint64_t(kept.raw_size));
    }

    // The section claims the whole address range up to the payload, however small its data,
    // because the Windows loader expects sections to follow each other without gaps. The payload
    // thus keeps its address.
    image_section resource_header{RESOURCE_SECTION, static_cast<std::uint32_t>(resource_room_bytes(layout)),
                                  layout.resource_address, 0, 0, SECTION_INITIALIZED_DATA | SECTION_READ};
    plan.resource_data = resource_section(resources, layout.resource_address);
    // Taken before the padding below, because the resource directory entry records the true size
    // while the section header records the padded one.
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
    // A large section moves to the next page boundary in the file: after resources ending at
    // 0x5600 it starts at 0x6000. A smaller one follows directly, at an offset that is already a
    // multiple of the file alignment. It is the length field that lands on the boundary; the
    // payload's content begins 8 bytes later.
    plan.payload_offset =
        section_bytes >= PAGE_ALIGNED_PAYLOAD_MINIMUM_BYTES ? round_up(after_resources, PAGE_BYTES) : after_resources;
    plan.payload_raw_size = round_up(section_bytes, layout.file_alignment);
    // The payload is the last section, so its end in memory, rounded up, is the size of the whole
    // image.
    const std::uint64_t image_size = round_up(old_payload.address + section_bytes, layout.section_alignment);
    // Addresses, offsets and sizes go into 32-bit header fields. Both the image in memory and the
    // file must stay below the limit, or the casts would cut values off.
    if (image_size >= IMAGE_LIMIT_BYTES || plan.payload_offset + plan.payload_raw_size >= IMAGE_LIMIT_BYTES) {
        throw pack_error(shown + ": the payload makes the image larger than 4 GiB");
    }
    // Name, address and characteristics carry over from the old header; only the virtual size and
    // the place in the file change.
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
    // Four sections that included an old .rsrc stay four; three without one become four.
    set16(headers, layout.file_header + FILE_HEADER_SECTION_COUNT, layout.kept_sections + 2);

    // The two new sections are counted by their padded file sizes, and the kept ones only when
    // flagged as initialized data.
    std::uint64_t initialized = resource_header.raw_size + payload_header.raw_size;
    for (std::size_t i = 0; i < layout.kept_sections; ++i) {
        if (layout.sections[i].characteristics & SECTION_INITIALIZED_DATA) initialized += layout.sections[i].raw_size;
    }
    set32(headers, optional + OPTIONAL_INITIALIZED_DATA_BYTES, initialized);
    set32(headers, optional + OPTIONAL_IMAGE_BYTES, image_size);
    set16(headers, optional + OPTIONAL_SUBSYSTEM, subsystem);
    const std::size_t resource_directory = optional + OPTIONAL_DIRECTORIES + RESOURCE_DIRECTORY * DATA_DIRECTORY_BYTES;
    // A directory entry is an address followed by a size, each of four bytes.
    set32(headers, resource_directory, layout.resource_address);
    set32(headers, resource_directory + 4, resource_bytes);
    plan.checksum_field = optional + OPTIONAL_CHECKSUM;
    // The field stays zero in the written headers until image_sink::finish overwrites it.
    set32(headers, plan.checksum_field, 0);
    return plan;
}

namespace {

// The executable as it is written: every byte goes into the file and into the checksum.
class image_sink : public byte_sink {
public:
    // Opening empties an existing file at output. The checksum field's offset is given here for
    // the sum to skip and again to finish for the final write, and the two must agree.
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
        // A block of 64 KiB, written repeatedly until the offset is reached. When the output is
        // already at or past the offset, nothing is written. The zeros pass through write, so the
        // checksum and the position include them.
        static const std::uint8_t zeros[COPY_CHUNK_BYTES / 16] = {};
        while (written_ < offset) write(zeros, static_cast<std::size_t>(std::min<std::uint64_t>(offset - written_, sizeof zeros)));
    }

    std::uint64_t written() const { return written_; }

    // Puts the checksum of everything written into its field and closes the file.
    void finish(std::size_t checksum_field) {
        // These bytes bypass write: the sum has already counted the field as zero, and seeking
        // back must not change the length that was added to it.
        std::uint8_t field[4];
        write_little_endian(field, checksum_.finish(), 4);
        out_.seekp(static_cast<std::streamoff>(checksum_field));
        out_.write(reinterpret_cast<const char*>(field), 4);
        // Closing flushes what is still buffered, so the check after it also catches a failure
        // that shows up only then, such as a full disk.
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
        // A file that ends early makes the read fail, so the copy throws instead of coming out
        // short. Pieces already handed to the sink stay written.
        if (!in.read(chunk.data(), static_cast<std::streamsize>(piece))) throw cannot_read();
        out.write(chunk.data(), piece);
        count -= piece;
    }
}

void write_image(const image_plan& plan, const fs::path& image, const std::function<void(byte_sink&)>& write_payload,
                 const fs::path& output) {
    // The output is emptied here, before the image is read, so it must be a different file from
    // image.
    image_sink out(output, plan.checksum_field);
    out.write(plan.headers.data(), plan.headers.size());
    // The patched headers replace the old ones, so copying resumes right after them. kept_bytes
    // starts at the headers' size in plan_image, so the count cannot go below zero.
    copy_file_part(image, plan.headers.size(), plan.kept_bytes - plan.headers.size(), out);
    out.zeros_to(plan.resource_offset);
    out.write(plan.resource_data.data(), plan.resource_data.size());
    out.zeros_to(plan.payload_offset);
    std::uint8_t length_field[LENGTH_FIELD_BYTES];
    write_little_endian(length_field, plan.payload_bytes, LENGTH_FIELD_BYTES);
    out.write(length_field, LENGTH_FIELD_BYTES);
    // Measured after the length field, so that the comparison below covers only what write_payload
    // produced.
    const std::uint64_t payload_start = out.written();
    write_payload(out);
    // The length field and the headers are already out with the planned size, so a different count
    // cannot be put right afterwards. The exception leaves an incomplete output behind, which the
    // caller has to remove.
    if (out.written() - payload_start != plan.payload_bytes) {
        throw pack_error(shown(output) + ": the payload came out at " +
                         std::to_string(out.written() - payload_start) + " bytes, not the " +
                         std::to_string(plan.payload_bytes) + " planned");
    }
    // Fills the section up to its raw size. This must precede finish, because the padding counts
    // towards both the checksum and the file length.
    out.zeros_to(plan.payload_offset + plan.payload_raw_size);
    out.finish(plan.checksum_field);
}
