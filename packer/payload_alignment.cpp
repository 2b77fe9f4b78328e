// The payload's move to a page boundary in the file: one streaming copy that inserts the gap,
// patches the section's file offset and computes the PE checksum of the bytes as written.
#include "payload_alignment.h"

#include "names.h"
#include "pack_error.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The first 4096 bytes of the input are parsed in memory to find the section whose data ends the
// file; they stay in that buffer, are patched there and are then written out. Apart from the final
// checksum field, output goes through one lambda that feeds the checksum and the stream together,
// so pe_checksum's running offset matches the position in the output. The order is fixed:
// validate, decide on the gap, patch, stream, and store the checksum last.
constexpr std::uint32_t PAGE_BYTES = 4096;
constexpr std::size_t COPY_CHUNK_BYTES = 1 << 20;
constexpr std::size_t HEADER_PROBE_BYTES = 4096;  // DOS header, PE headers and section table
constexpr std::size_t SECTION_HEADER_BYTES = 40;
constexpr std::size_t CHECKSUM_OFFSET_IN_OPTIONAL_HEADER = 64;

std::uint32_t read16(const std::vector<char>& in, std::size_t at) {
    // The casts to unsigned char keep bytes of 0x80 and above from being sign-extended, which
    // would set all the higher bits of the result.
    return static_cast<unsigned char>(in[at]) | (static_cast<unsigned char>(in[at + 1]) << 8);
}

std::uint32_t read32(const std::vector<char>& in, std::size_t at) {
    return read16(in, at) | (read16(in, at + 2) << 16);
}

void write32(std::vector<char>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(value >> (8 * i));
}

// The PE checksum: 16-bit words summed with end-around carry, the checksum field itself
// counted as zero, then the file length added.
class pe_checksum {
public:
    explicit pe_checksum(std::uint64_t field_offset) : field_offset_(field_offset) {}

    // State carries over between calls, so the caller may cut the data anywhere: a low byte at the
    // end of one piece waits in low_byte_ for its partner in the next. Bytes 34 12 form the word
    // 0x1234.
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
        if (offset_ % 2 != 0) fold(low_byte_);
        return static_cast<std::uint32_t>(sum_ + offset_);
    }

private:
    void fold(std::uint32_t word) {
        sum_ += word;
        // The carry goes back in at once, so sum_ never exceeds 0xFFFF: 0xFFFF plus 3 gives
        // 0x10002, which folds to 2 + 1 = 3.
        sum_ = (sum_ & 0xFFFF) + (sum_ >> 16);
    }

    std::uint64_t field_offset_;
    std::uint64_t offset_ = 0;
    std::uint64_t sum_ = 0;
    std::uint32_t low_byte_ = 0;
};

}  // namespace

bool align_payload_to_page(const fs::path& input, const fs::path& output) {
    const std::string shown = display_bytes(input.native());
    const auto malformed = [&](const std::string& why) -> pack_error {
        return pack_error(shown + ": the linked launcher is not as expected: " + why);
    };
    std::ifstream in(input, std::ios::binary);
    if (!in) throw pack_error(shown + ": cannot be read");
    std::error_code error;
    const std::uint64_t file_size = fs::file_size(input, error);
    if (error) throw pack_error(shown + ": cannot be read");

    std::vector<char> headers(HEADER_PROBE_BYTES, 0);
    in.read(headers.data(), static_cast<std::streamsize>(headers.size()));
    if (in.gcount() < 0x40 || headers[0] != 'M' || headers[1] != 'Z') throw malformed("no DOS header");
    const std::size_t pe = read32(headers, 0x3C);
    if (pe + 24 > headers.size() || std::memcmp(&headers[pe], "PE\0\0", 4) != 0) throw malformed("no PE header");
    const std::size_t section_count = read16(headers, pe + 6);
    // With the signature at 0x80, the optional header starts at 0x98, and 240 bytes of it put the
    // section table at 0x188.
    const std::size_t optional_header = pe + 24;
    const std::size_t section_table = optional_header + read16(headers, pe + 20);
    if (section_count == 0 || section_table + section_count * SECTION_HEADER_BYTES > headers.size()) {
        throw malformed("its section table lies outside the headers");
    }

    // The payload is the section whose raw data lies last in the file and ends it.
    std::size_t last = section_table;
    for (std::size_t i = 0; i < section_count; ++i) {
        const std::size_t header = section_table + i * SECTION_HEADER_BYTES;
        if (read32(headers, header + 20) > read32(headers, last + 20)) last = header;
    }
    if (std::memcmp(&headers[last], ".payload", 8) != 0) throw malformed("its last section is not the payload");
    const std::uint32_t raw_offset = read32(headers, last + 20);
    const std::uint32_t raw_size = read32(headers, last + 16);
    if (static_cast<std::uint64_t>(raw_offset) + raw_size != file_size) {
        throw malformed("data follows the payload section");
    }
    if (read32(headers, pe + 12) != 0) throw malformed("it still carries a symbol table");

    // The outer remainder turns a full page into no gap. An offset of 5632 lies 1536 bytes into
    // its page, so the gap is 2560 and the data moves to 8192.
    const std::uint32_t gap = (PAGE_BYTES - raw_offset % PAGE_BYTES) % PAGE_BYTES;
    if (gap == 0 || raw_size < PAGE_ALIGNED_PAYLOAD_MINIMUM_BYTES) return false;
    write32(headers, last + 20, raw_offset + gap);
    const std::size_t checksum_field = optional_header + CHECKSUM_OFFSET_IN_OPTIONAL_HEADER;
    pe_checksum checksum(checksum_field);

    // Opened only after the return above, so that an existing output is not truncated when nothing
    // has to move.
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (!out) throw pack_error(display_bytes(output.native()) + ": cannot be written");
    const auto emit = [&](const char* data, std::size_t count) {
        checksum.add(data, count);
        out.write(data, static_cast<std::streamsize>(count));
    };
    // Headers as patched, the rest up to the payload as it was, the gap, then the payload.
    const std::size_t header_part = std::min<std::uint64_t>(headers.size(), raw_offset);
    emit(headers.data(), header_part);
    in.clear();
    // The header read may have run into the payload; the seek goes back so that those bytes are
    // read again and land behind the gap.
    in.seekg(static_cast<std::streamoff>(header_part));
    std::vector<char> chunk(COPY_CHUNK_BYTES);
    const auto copy = [&](std::uint64_t count) {
        while (count > 0) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk.size()));
            if (!in.read(chunk.data(), static_cast<std::streamsize>(piece))) throw pack_error(shown + ": cannot be read");
            emit(chunk.data(), piece);
            count -= piece;
        }
    };
    copy(raw_offset - header_part);
    const std::vector<char> zeros(gap, 0);
    emit(zeros.data(), zeros.size());
    copy(raw_size);

    // The field was counted as zero, so storing the sum there does not change it.
    const std::uint32_t sum = checksum.finish();
    char field[4];
    for (int i = 0; i < 4; ++i) field[i] = static_cast<char>(sum >> (8 * i));
    out.seekp(static_cast<std::streamoff>(checksum_field));
    out.write(field, 4);
    out.close();
    // Stream errors stick, so this one test after closing covers the earlier writes, the seek and
    // the final flush.
    if (!out) throw pack_error(display_bytes(output.native()) + ": cannot be written");
    return true;
}
