// The payload section's layout after the link: one streaming copy that inserts the gap, puts
// in the content, patches the section table and image size, and computes the PE checksum of
// the bytes as written.
#include "payload_section.h"

#include "names.h"
#include "pack_error.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Two jobs share one pass: with a payload file the section's content is replaced and its sizes
// recomputed; without one the section is only shifted to a page boundary. The layout is settled
// from the image's first 4096 bytes and the payload file's size before the output is opened.
// Headers, middle, gap, length field and content then go out in file order through emit, which
// keeps pe_checksum in step with the output. The length field is compared but not rewritten, so
// the image must have been linked with the payload's true length in it.
constexpr std::uint64_t PAGE_BYTES = 4096;
constexpr std::uint64_t IMAGE_LIMIT_BYTES = 0x100000000ull;
constexpr std::size_t COPY_CHUNK_BYTES = 1 << 20;
constexpr std::size_t HEADER_PROBE_BYTES = 4096;  // DOS header, PE headers and section table
constexpr std::size_t SECTION_HEADER_BYTES = 40;
constexpr std::size_t LENGTH_FIELD_BYTES = 8;

// Offsets in the PE32+ optional header and in a section header.
constexpr std::size_t INITIALIZED_DATA_SIZE = 8;
constexpr std::size_t SECTION_ALIGNMENT = 32;
constexpr std::size_t FILE_ALIGNMENT = 36;
constexpr std::size_t IMAGE_SIZE = 56;
constexpr std::size_t CHECKSUM = 64;
constexpr std::size_t SECTION_VIRTUAL_SIZE = 8;
constexpr std::size_t SECTION_ADDRESS = 12;
constexpr std::size_t SECTION_RAW_SIZE = 16;
constexpr std::size_t SECTION_RAW_OFFSET = 20;

std::uint32_t read16(const std::vector<char>& in, std::size_t at) {
    return static_cast<unsigned char>(in[at]) | (static_cast<unsigned char>(in[at + 1]) << 8);
}

std::uint32_t read32(const std::vector<char>& in, std::size_t at) {
    return read16(in, at) | (read16(in, at + 2) << 16);
}

// Keeps the low 32 bits of value; the 4 GiB check in lay_out_payload_section comes before the
// sizes and offsets are written.
void write32(std::vector<char>& out, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(value >> (8 * i));
}

// alignment must not be zero, but need not be a power of two. With 4096, 5632 becomes 8192 and
// 8192 stays as it is.
std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The PE checksum: 16-bit words summed with end-around carry, the checksum field itself
// counted as zero, then the file length added.
class pe_checksum {
public:
    explicit pe_checksum(std::uint64_t field_offset) : field_offset_(field_offset) {}

    // A word may straddle two calls, so the offset and the pending low byte are kept between them
    // and the pieces may have odd lengths.
    void add(const char* data, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++offset_) {
            unsigned char byte = static_cast<unsigned char>(data[i]);
            if (offset_ >= field_offset_ && offset_ < field_offset_ + 4) byte = 0;
            if (offset_ % 2 == 0) {
                low_byte_ = byte;
            } else {
                fold(low_byte_ | (static_cast<std::uint32_t>(byte) << 8));
            }
        }
    }

    std::uint32_t finish() {
        // With an odd length the last byte has no partner and counts as a word whose high byte is
        // zero.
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

bool lay_out_payload_section(const fs::path& input, const fs::path& output,
                             const std::optional<fs::path>& payload_file) {
    const std::string shown = display_bytes(input.native());
    const auto malformed = [&](const std::string& why) -> pack_error {
        return pack_error(shown + ": the linked launcher is not as expected: " + why);
    };
    std::ifstream in(input, std::ios::binary);
    std::error_code error;
    const std::uint64_t file_size = fs::file_size(input, error);
    if (!in || error) throw pack_error(shown + ": cannot be read");

    std::vector<char> headers(HEADER_PROBE_BYTES, 0);
    in.read(headers.data(), static_cast<std::streamsize>(headers.size()));
    // A file shorter than the buffer sets the stream's fail state, so the count of bytes read is
    // tested and not the stream.
    if (in.gcount() < 0x40 || headers[0] != 'M' || headers[1] != 'Z') throw malformed("no DOS header");
    const std::size_t pe = read32(headers, 0x3C);
    // The checksum is the highest optional-header field used here, so this one bound covers the
    // reads and writes of the others.
    if (pe + 24 + CHECKSUM + 4 > headers.size() || std::memcmp(&headers[pe], "PE\0\0", 4) != 0) {
        throw malformed("no PE header");
    }
    const std::size_t section_count = read16(headers, pe + 6);
    const std::size_t optional_header = pe + 24;
    const std::size_t section_table = optional_header + read16(headers, pe + 20);
    if (section_count == 0 || section_table + section_count * SECTION_HEADER_BYTES > headers.size()) {
        throw malformed("its section table lies outside the headers");
    }
    // A symbol table is located by a file offset too, and this copy does not adjust that one.
    if (read32(headers, pe + 12) != 0) throw malformed("it still carries a symbol table");

    // The payload is the section whose raw data lies last in the file and ends it.
    std::size_t section = section_table;
    for (std::size_t i = 0; i < section_count; ++i) {
        const std::size_t header = section_table + i * SECTION_HEADER_BYTES;
        if (read32(headers, header + SECTION_RAW_OFFSET) > read32(headers, section + SECTION_RAW_OFFSET)) {
            section = header;
        }
    }
    if (std::memcmp(&headers[section], ".payload", 8) != 0) throw malformed("its last section is not the payload");
    const std::uint64_t raw_offset = read32(headers, section + SECTION_RAW_OFFSET);
    const std::uint64_t raw_size = read32(headers, section + SECTION_RAW_SIZE);
    // The values are 64-bit here, so the sum cannot wrap. Fewer than eight bytes would leave no
    // room for the length field and would make content_size below wrap around.
    if (raw_offset + raw_size != file_size || raw_size < LENGTH_FIELD_BYTES || raw_offset < section_table) {
        throw malformed("its payload section does not end the file");
    }

    // What the section will hold: the length field, then the content as it is or from the file.
    std::uint64_t content_size = raw_size - LENGTH_FIELD_BYTES;
    if (payload_file) {
        content_size = fs::file_size(*payload_file, error);
        if (error) throw pack_error(display_bytes(payload_file->native()) + ": cannot be read");
    }
    // A zero alignment field counts as 1, since round_up divides by it.
    const std::uint64_t file_alignment = std::max<std::uint64_t>(read32(headers, optional_header + FILE_ALIGNMENT), 1);
    const std::uint64_t section_alignment =
        std::max<std::uint64_t>(read32(headers, optional_header + SECTION_ALIGNMENT), 1);
    const std::uint64_t section_bytes = LENGTH_FIELD_BYTES + content_size;
    // The length field counts towards the minimum, so content of 65528 bytes is already enough for
    // the move.
    const std::uint64_t new_offset =
        section_bytes >= PAGE_ALIGNED_PAYLOAD_MINIMUM_BYTES ? round_up(raw_offset, PAGE_BYTES) : raw_offset;
    if (!payload_file && new_offset == raw_offset) return false;
    // New content is padded to the file alignment: 70000 bytes make 70008 with the length field
    // and, at an alignment of 512, 70144 in the file.
    const std::uint64_t new_raw_size = payload_file ? round_up(section_bytes, file_alignment) : raw_size;
    const std::uint64_t address = read32(headers, section + SECTION_ADDRESS);
    // Computed from the bytes in use, without the file padding: at address 0x5000 with 4096-byte
    // alignment, 70008 bytes end at 90488 and the image size becomes 94208.
    const std::uint64_t image_size = round_up(address + section_bytes, section_alignment);
    if (image_size >= IMAGE_LIMIT_BYTES || new_offset + new_raw_size >= IMAGE_LIMIT_BYTES) {
        throw pack_error(shown + ": the payload makes the image larger than 4 GiB");
    }

    if (payload_file) {
        write32(headers, section + SECTION_VIRTUAL_SIZE, section_bytes);
        write32(headers, section + SECTION_RAW_SIZE, new_raw_size);
        write32(headers, optional_header + IMAGE_SIZE, image_size);
        const std::uint64_t initialized = read32(headers, optional_header + INITIALIZED_DATA_SIZE);
        // The total covers other sections as well, so only this section's share is exchanged.
        write32(headers, optional_header + INITIALIZED_DATA_SIZE, initialized - raw_size + new_raw_size);
    }
    write32(headers, section + SECTION_RAW_OFFSET, new_offset);
    const std::size_t checksum_field = optional_header + CHECKSUM;
    pe_checksum checksum(checksum_field);

    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    const std::string shown_output = display_bytes(output.native());
    if (!out) throw pack_error(shown_output + ": cannot be written");
    const auto emit = [&](const char* data, std::size_t count) {
        checksum.add(data, count);
        out.write(data, static_cast<std::streamsize>(count));
    };
    std::vector<char> chunk(COPY_CHUNK_BYTES);
    const auto copy = [&](std::istream& from, std::uint64_t count, const std::string& source) {
        while (count > 0) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk.size()));
            if (!from.read(chunk.data(), static_cast<std::streamsize>(piece))) {
                throw pack_error(source + ": cannot be read");
            }
            emit(chunk.data(), piece);
            count -= piece;
        }
    };
    const auto zeros = [&](std::uint64_t count) {
        // The buffer is shared with copy and may still hold image or payload bytes.
        std::fill(chunk.begin(), chunk.end(), 0);
        while (count > 0) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk.size()));
            emit(chunk.data(), piece);
            count -= piece;
        }
    };

    // Headers as patched, everything before the section as it was, the gap, the section.
    const std::size_t header_part = static_cast<std::size_t>(std::min<std::uint64_t>(headers.size(), raw_offset));
    emit(headers.data(), header_part);
    // An image shorter than the probe has left the end-of-file and fail bits set, and the seek and
    // reads below would fail with them.
    in.clear();
    in.seekg(static_cast<std::streamoff>(header_part));
    copy(in, raw_offset - header_part, shown);
    zeros(new_offset - raw_offset);
    char length_field[LENGTH_FIELD_BYTES];
    if (!in.read(length_field, LENGTH_FIELD_BYTES)) throw pack_error(shown + ": cannot be read");
    std::uint64_t recorded_length = 0;
    // The least significant byte comes first in the file, so the loop starts from the last one: 70
    // 11 01 followed by five zeros is 0x11170, or 70000.
    for (std::size_t i = LENGTH_FIELD_BYTES; i > 0; --i) {
        recorded_length = (recorded_length << 8) | static_cast<unsigned char>(length_field[i - 1]);
    }
    // A mismatch means the payload file is not of the size that the image was linked for.
    if (payload_file && recorded_length != content_size) {
        throw malformed("its payload length field does not match the payload file");
    }
    emit(length_field, LENGTH_FIELD_BYTES);
    if (payload_file) {
        std::ifstream payload(*payload_file, std::ios::binary);
        const std::string shown_payload = display_bytes(payload_file->native());
        if (!payload) throw pack_error(shown_payload + ": cannot be read");
        // copy takes content_size bytes and throws if the file has become shorter since its size
        // was read.
        copy(payload, content_size, shown_payload);
        zeros(new_raw_size - section_bytes);
    } else {
        copy(in, raw_size - LENGTH_FIELD_BYTES, shown);
    }

    const std::uint32_t sum = checksum.finish();
    char field[4];
    for (int i = 0; i < 4; ++i) field[i] = static_cast<char>(sum >> (8 * i));
    out.seekp(static_cast<std::streamoff>(checksum_field));
    out.write(field, 4);
    out.close();
    if (!out) throw pack_error(shown_output + ": cannot be written");
    return true;
}
