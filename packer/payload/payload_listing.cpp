// Reading a payload's names and sizes from a file, each field checked against the payload's
// length before it is taken.
#include "packer/payload/payload_listing.h"

#include "packer/files/little_endian.h"
#include "packer/files/pack_error.h"
#include "payload/compressed_format.h"
#include "payload/payload_format.h"

#include <cstring>
#include <fstream>

// Walks the payload with a running position and returns the names and sizes it finds. One lambda,
// take, reads a field and moves the position on; the other, damaged, builds the error that states
// the position. The header decides between the plain form, where each entry's contents are jumped
// over, and the compressed form, where an index is followed by a block table and the blocks.
// Either form has to end exactly at length.
std::vector<listed_entry> list_payload(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length,
                                       const std::string& shown, std::optional<listed_compression>* compression) {
    std::ifstream in(file, std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(offset))) throw pack_error(shown + ": cannot be read");
    std::uint64_t at = 0;  // from the payload's first byte
    const auto damaged = [&](const std::string& why) {
        return pack_error(shown + ": is no launcher: its payload is damaged at byte " + std::to_string(at) + ": " + why);
    };
    const auto take = [&](void* out, std::uint64_t count, const char* what) {
        if (count > length - at) throw damaged(std::string("its ") + what + " runs past the payload's end");
        if (!in.read(static_cast<char*>(out), static_cast<std::streamsize>(count))) throw pack_error(shown + ": cannot be read");
        at += count;
    };
    unsigned char header[PAYLOAD_HEADER_BYTES];
    take(header, sizeof header, "header");
    static_assert(sizeof header == COMPRESSED_PAYLOAD_HEADER_BYTES, "one header length");
    const bool compressed = std::memcmp(header, COMPRESSED_PAYLOAD_HEADER, sizeof header) == 0;
    if (!compressed && std::memcmp(header, PAYLOAD_HEADER, sizeof header) != 0) {
        // take has already moved the position past the header, while the message should point at
        // its first byte.
        at = 0;
        throw damaged("it does not start with its header");
    }
    std::vector<listed_entry> entries;
    for (;;) {
        listed_entry entry{{}, 0};
        for (;;) {
            std::uint8_t unit[NAME_CODE_UNIT_BYTES];
            take(unit, sizeof unit, "name");
            const char16_t code_unit = static_cast<char16_t>(read_little_endian(unit, NAME_CODE_UNIT_BYTES));
            if (code_unit == 0) break;
            // Comes after the terminator test, so a name of exactly the maximum length is accepted
            // and only a further unit is refused.
            if (entry.name.size() == MAX_ENTRY_NAME_UNITS) throw damaged("a name longer than a payload name can be");
            entry.name += code_unit;
        }
        if (entry.name.empty()) break;  // the end marker
        std::uint8_t size[ENTRY_SIZE_FIELD_BYTES];
        take(size, sizeof size, "size");
        entry.size = read_little_endian(size, ENTRY_SIZE_FIELD_BYTES);
        if (compressed) {  // the index alone: the bytes lie in the blocks
            entries.push_back(std::move(entry));
            continue;
        }
        // Written as a subtraction because at + entry.size could wrap for a damaged size, while at
        // never exceeds length.
        if (entry.size > length - at) throw damaged("an entry's " + std::to_string(entry.size) + " bytes run past the payload's end");
        at += entry.size;
        // The position counts from the payload's start, the stream's from the file's: with offset
        // 1000 and at 40, the next name begins at byte 1040.
        in.seekg(static_cast<std::streamoff>(offset + at));
        entries.push_back(std::move(entry));
    }
    if (compressed) {
        std::uint8_t field[BLOCK_COUNT_FIELD_BYTES];
        take(field, sizeof field, "block count");
        listed_compression blocks;
        blocks.blocks = static_cast<std::uint32_t>(read_little_endian(field, BLOCK_COUNT_FIELD_BYTES));
        // Checked before the loop, so that a damaged count does not decide how long it runs.
        if (blocks.blocks > MAX_BLOCK_COUNT) throw damaged("more blocks than a payload holds");
        std::uint64_t raw = 0, files = 0;
        for (const listed_entry& entry : entries) files += entry.size;
        for (std::uint32_t block = 0; block < blocks.blocks; ++block) {
            std::uint8_t row[BLOCK_TABLE_ROW_BYTES];
            take(row, sizeof row, "block table");
            blocks.stored_bytes += read_little_endian(row, BLOCK_STORED_FIELD_BYTES);
            raw += read_little_endian(row + BLOCK_STORED_FIELD_BYTES, BLOCK_RAW_FIELD_BYTES);
        }
        // The index and the block table must agree: files of 10 and 5 bytes need blocks whose raw
        // lengths add up to 15.
        if (raw != files) throw damaged("its blocks hold " + std::to_string(raw) + " bytes for files of " + std::to_string(files));
        if (blocks.stored_bytes > length - at) throw damaged("its blocks run past the payload's end");
        at += blocks.stored_bytes;
        // Set for a compressed payload only; with a plain one the caller's value stays untouched.
        if (compression != nullptr) *compression = blocks;
    }
    if (at != length) throw damaged(std::to_string(length - at) + " bytes follow its end marker");
    return entries;
}
