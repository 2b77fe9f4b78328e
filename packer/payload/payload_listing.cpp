// Reading a payload's names and sizes from a file, each field checked against the payload's
// length before it is taken.
#include "packer/payload/payload_listing.h"

#include "packer/files/little_endian.h"
#include "packer/files/pack_error.h"
#include "payload/payload_format.h"

#include <cstring>
#include <fstream>

std::vector<listed_entry> list_payload(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length,
                                       const std::string& shown) {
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
    if (std::memcmp(header, PAYLOAD_HEADER, sizeof header) != 0) {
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
            if (entry.name.size() == MAX_ENTRY_NAME_UNITS) throw damaged("a name longer than a payload name can be");
            entry.name += code_unit;
        }
        if (entry.name.empty()) break;  // the end marker
        std::uint8_t size[ENTRY_SIZE_FIELD_BYTES];
        take(size, sizeof size, "size");
        entry.size = read_little_endian(size, ENTRY_SIZE_FIELD_BYTES);
        if (entry.size > length - at) throw damaged("an entry's " + std::to_string(entry.size) + " bytes run past the payload's end");
        at += entry.size;
        in.seekg(static_cast<std::streamoff>(offset + at));
        entries.push_back(std::move(entry));
    }
    if (at != length) throw damaged(std::to_string(length - at) + " bytes follow its end marker");
    return entries;
}
