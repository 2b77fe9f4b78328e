// Reading a packed launcher's facts: the headers, the section table, the manifest found
// through the resource directory, and the payload section's length field. Every offset is
// checked against the file's size (and a resource's against its section) before it is read.
#include "packer/image/launcher_facts.h"

#include "packer/files/little_endian.h"
#include "packer/files/pack_error.h"

#include <cstring>
#include <fstream>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t DOS_NEW_HEADER_FIELD = 0x3C;
constexpr std::uint32_t PE_SIGNATURE_VALUE = 0x00004550;  // "PE\0\0"
constexpr std::uint16_t AMD64 = 0x8664;
constexpr std::uint16_t PE32_PLUS = 0x20B;
constexpr std::uint64_t COFF_BYTES = 20;
constexpr std::uint64_t SECTION_BYTES = 40;
// Offsets from the PE signature, and in the optional header.
constexpr std::uint64_t MACHINE_FIELD = 4, SECTION_COUNT_FIELD = 6, OPTIONAL_SIZE_FIELD = 20;
constexpr std::uint64_t MAGIC_FIELD = 0, SUBSYSTEM_FIELD = 68, STACK_RESERVE_FIELD = 72;
constexpr std::uint16_t RESOURCE_TYPE_MANIFEST = 24;
constexpr std::uint32_t SUBDIRECTORY_FLAG = 0x80000000;
constexpr std::uint64_t MAX_MANIFEST_BYTES = 1 << 20;
constexpr unsigned LENGTH_FIELD_BYTES = 8;
const char UTF8_CODE_PAGE_MARK[] = ">UTF-8</activeCodePage>";

struct section {
    char name[8];
    std::uint64_t address, virtual_size, raw_offset, raw_size;
};

class checked_file {
public:
    checked_file(const fs::path& path, const std::string& shown) : in_(path, std::ios::binary), shown_(shown) {
        std::error_code error;
        size_ = fs::file_size(path, error);
        if (!in_ || error) throw pack_error(shown_ + ": cannot be read");
    }

    [[noreturn]] void no_launcher(const std::string& why) const {
        throw pack_error(shown_ + ": is no launcher: " + why);
    }

    bool holds(std::uint64_t offset, std::uint64_t count) const { return offset <= size_ && count <= size_ - offset; }

    void bytes(std::uint64_t offset, void* out, std::uint64_t count, const char* what) {
        if (!holds(offset, count)) no_launcher(std::string("its ") + what + " lies outside the file");
        in_.seekg(static_cast<std::streamoff>(offset));
        if (!in_.read(static_cast<char*>(out), static_cast<std::streamsize>(count))) {
            throw pack_error(shown_ + ": cannot be read");
        }
    }

    std::uint64_t field(std::uint64_t offset, unsigned width, const char* what) {
        std::uint8_t raw[8];
        bytes(offset, raw, width, what);
        return read_little_endian(raw, width);
    }

private:
    std::ifstream in_;
    std::string shown_;
    std::uint64_t size_ = 0;
};

// The manifest's bytes: type 24, its first name, its first language, as the loader takes it;
// empty when the resources hold none. Offsets in the directory count from the section's start.
std::string read_manifest(checked_file& file, const section& resources) {
    const auto inside = [&](std::uint64_t offset, std::uint64_t count) {
        return offset <= resources.raw_size && count <= resources.raw_size - offset;
    };
    const auto at = [&](std::uint64_t offset, unsigned width) {
        if (!inside(offset, width)) file.no_launcher("its resource directory lies outside its section");
        return file.field(resources.raw_offset + offset, width, "resource directory");
    };
    // The first entry of a directory with that id (any entry when id is 0), or 0 when none.
    const auto entry = [&](std::uint64_t directory, std::uint32_t id) -> std::uint64_t {
        const std::uint64_t count = at(directory + 12, 2) + at(directory + 14, 2);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t item = directory + 16 + 8 * i;
            if (id == 0 || at(item, 4) == id) return at(item + 4, 4);
        }
        return 0;
    };
    const std::uint64_t names = entry(0, RESOURCE_TYPE_MANIFEST);
    if ((names & SUBDIRECTORY_FLAG) == 0) return {};
    const std::uint64_t languages = entry(names & ~SUBDIRECTORY_FLAG, 0);
    if ((languages & SUBDIRECTORY_FLAG) == 0) return {};
    const std::uint64_t data = entry(languages & ~SUBDIRECTORY_FLAG, 0);
    if (data == 0 || (data & SUBDIRECTORY_FLAG) != 0) return {};
    const std::uint64_t address = at(data, 4), size = at(data + 4, 4);
    if (address < resources.address || size > MAX_MANIFEST_BYTES || !inside(address - resources.address, size)) {
        file.no_launcher("its manifest lies outside its resource section");
    }
    std::string manifest(static_cast<std::size_t>(size), '\0');
    file.bytes(resources.raw_offset + (address - resources.address), manifest.data(), size, "manifest");
    return manifest;
}

}  // namespace

launcher_facts read_launcher_facts(const fs::path& path, const std::string& shown) {
    checked_file file(path, shown);
    launcher_facts facts;
    if (!file.holds(0, DOS_NEW_HEADER_FIELD + 4) || file.field(0, 2, "DOS header") != 0x5A4D) {
        file.no_launcher("not a Windows executable");
    }
    const std::uint64_t pe = file.field(DOS_NEW_HEADER_FIELD, 4, "PE header");
    if (!file.holds(pe, 4 + COFF_BYTES) || file.field(pe, 4, "PE header") != PE_SIGNATURE_VALUE) {
        file.no_launcher("not a Windows executable");
    }
    const std::uint64_t optional = pe + 4 + COFF_BYTES;
    if (file.field(pe + MACHINE_FIELD, 2, "PE header") != AMD64 ||
        !file.holds(optional, STACK_RESERVE_FIELD + 8) || file.field(optional + MAGIC_FIELD, 2, "optional header") != PE32_PLUS) {
        file.no_launcher("not a 64-bit Windows executable");
    }
    facts.subsystem = static_cast<std::uint16_t>(file.field(optional + SUBSYSTEM_FIELD, 2, "optional header"));
    facts.stack_reserve = file.field(optional + STACK_RESERVE_FIELD, 8, "optional header");

    const std::uint64_t count = file.field(pe + SECTION_COUNT_FIELD, 2, "PE header");
    const std::uint64_t table = optional + file.field(pe + OPTIONAL_SIZE_FIELD, 2, "PE header");
    const section* payload = nullptr;
    const section* resources = nullptr;
    std::vector<section> sections(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        section& s = sections[static_cast<std::size_t>(i)];
        const std::uint64_t at = table + i * SECTION_BYTES;
        file.bytes(at, s.name, sizeof s.name, "section table");
        s.virtual_size = file.field(at + 8, 4, "section table");
        s.address = file.field(at + 12, 4, "section table");
        s.raw_size = file.field(at + 16, 4, "section table");
        s.raw_offset = file.field(at + 20, 4, "section table");
        if (std::memcmp(s.name, ".payload", 8) == 0) payload = &s;
        if (std::memcmp(s.name, ".rsrc\0\0\0", 8) == 0) resources = &s;
    }
    if (payload == nullptr) file.no_launcher("it has no payload section");
    if (payload->raw_size < LENGTH_FIELD_BYTES || !file.holds(payload->raw_offset, payload->raw_size)) {
        file.no_launcher("its payload section lies outside the file");
    }
    facts.payload_bytes = file.field(payload->raw_offset, LENGTH_FIELD_BYTES, "payload");
    facts.payload_offset = payload->raw_offset + LENGTH_FIELD_BYTES;
    if (facts.payload_bytes > payload->raw_size - LENGTH_FIELD_BYTES) {
        file.no_launcher("its payload's length, " + std::to_string(facts.payload_bytes) + " bytes, exceeds its section's " +
                         std::to_string(payload->raw_size - LENGTH_FIELD_BYTES));
    }
    if (resources != nullptr && file.holds(resources->raw_offset, resources->raw_size)) {
        facts.utf8_code_page = read_manifest(file, *resources).find(UTF8_CODE_PAGE_MARK) != std::string::npos;
    }
    return facts;
}
