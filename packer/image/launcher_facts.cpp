// Reading a packed launcher's facts: its headers through the PE reader, the manifest found
// through the resource directory, and the payload section's length field, read alone so that
// the payload itself is never read.
#include "packer/image/launcher_facts.h"

#include "packer/files/little_endian.h"
#include "packer/files/pack_error.h"
#include "packer/pe/pe_file.h"

#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Gathers a launcher's facts in one pass and refuses a file that does not fit. read_launcher_facts
// takes subsystem and stack from the PE headers, finds the payload and resource sections by name,
// then reads the payload's length field through a stream of its own. read_manifest walks the
// resource directory inside the image for the manifest text. A missing payload section is an
// error, whereas missing resources or a missing manifest just leave utf8_code_page false.
constexpr std::uint16_t RESOURCE_TYPE_MANIFEST = 24;
constexpr std::uint32_t SUBDIRECTORY_FLAG = 0x80000000;
constexpr std::uint64_t DIRECTORY_HEADER_BYTES = 16, DIRECTORY_ENTRY_BYTES = 8, DATA_ENTRY_BYTES = 16;
constexpr std::uint64_t MAX_MANIFEST_BYTES = 1 << 20;
constexpr unsigned LENGTH_FIELD_BYTES = 8;
const char PAYLOAD_SECTION[] = ".payload";
const char RESOURCE_SECTION[] = ".rsrc";
const char UTF8_CODE_PAGE_MARK[] = ">UTF-8</activeCodePage>";

[[noreturn]] void no_launcher(const std::string& shown, const std::string& why) {
    throw pack_error(shown + ": is no launcher: " + why);
}

// The manifest: type 24, its first name, its first language, as the loader takes it; empty
// when the resources hold none. Offsets in the directory count from the section's start.
std::string read_manifest(const pe_image& image, const pe_section_header& resources, const std::string& shown) {
    // Checks the offset against the section before adding its address, so an offset taken from the
    // file cannot lead into a neighbouring section. A field that cannot be read ends in
    // no_launcher, so callers need no check of their own.
    const auto field = [&](std::uint64_t offset, unsigned width) {
        const std::optional<std::uint64_t> value =
            offset < resources.virtual_size ? image.field_at(resources.address + offset, width) : std::nullopt;
        if (!value) no_launcher(shown, "its resource directory lies outside its section");
        return *value;
    };
    // The first entry of the directory at offset with that id (any entry when id is 0), 0 if none.
    const auto entry = [&](std::uint64_t directory, std::uint32_t id) -> std::uint64_t {
        // The directory header counts its named entries at offset 12 and its numbered ones at 14;
        // both kinds lie in one array, so the two counts are added.
        const std::uint64_t count = field(directory + 12, 2) + field(directory + 14, 2);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t item = directory + DIRECTORY_HEADER_BYTES + DIRECTORY_ENTRY_BYTES * i;
            if (id == 0 || field(item, 4) == id) return field(item + 4, 4);
        }
        return 0;
    };
    // Three levels are walked: type, name, language. An entry with the high bit set leads to a
    // further directory; a result of 0, nothing found, lacks that bit and so gives an empty
    // manifest too.
    const std::uint64_t names = entry(0, RESOURCE_TYPE_MANIFEST);
    if ((names & SUBDIRECTORY_FLAG) == 0) return {};
    const std::uint64_t languages = entry(names & ~SUBDIRECTORY_FLAG, 0);
    if ((languages & SUBDIRECTORY_FLAG) == 0) return {};
    const std::uint64_t data = entry(languages & ~SUBDIRECTORY_FLAG, 0);
    if (data == 0 || (data & SUBDIRECTORY_FLAG) != 0) return {};
    field(data + DATA_ENTRY_BYTES - 1, 1);  // the whole data entry lies in the section
    // Unlike the offsets in the directory, this address counts from the start of the image, so the
    // section's address is not added.
    const std::uint64_t address = field(data, 4), size = field(data + 4, 4);
    const std::uint8_t* bytes = size <= MAX_MANIFEST_BYTES ? image.bytes_at(address, size) : nullptr;
    if (bytes == nullptr) no_launcher(shown, "its manifest lies outside the file");
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

}  // namespace

launcher_facts read_launcher_facts(const fs::path& path, const std::string& shown) {
    const std::optional<pe_image> image = open_pe_image(path, shown);
    if (!image) no_launcher(shown, "not a Windows executable");
    const pe_headers& headers = image->headers();
    if (headers.file_header.machine != MACHINE_AMD64 || !headers.is_pe32_plus()) {
        no_launcher(shown, "not a 64-bit Windows executable");
    }
    launcher_facts facts;
    facts.subsystem = headers.optional_header.subsystem;
    facts.stack_reserve = headers.optional_header.stack_reserve;
    const pe_section_header* payload = nullptr;
    const pe_section_header* resources = nullptr;
    for (const pe_section_header& section : headers.sections) {
        if (section.name == PAYLOAD_SECTION) payload = &section;
        if (section.name == RESOURCE_SECTION) resources = &section;
    }
    if (payload == nullptr) no_launcher(shown, "it has no payload section");
    // The size is compared with what remains after raw_offset; the test before it keeps that
    // subtraction from wrapping below zero.
    if (payload->raw_size < LENGTH_FIELD_BYTES || payload->raw_offset > headers.file_size ||
        payload->raw_size > headers.file_size - payload->raw_offset) {
        no_launcher(shown, "its payload section lies outside the file");
    }
    std::ifstream in(path, std::ios::binary);
    std::uint8_t length_field[LENGTH_FIELD_BYTES];
    if (!in.seekg(static_cast<std::streamoff>(payload->raw_offset)) ||
        !in.read(reinterpret_cast<char*>(length_field), LENGTH_FIELD_BYTES)) {
        throw pack_error(shown + ": cannot be read");
    }
    facts.payload_bytes = read_little_endian(length_field, LENGTH_FIELD_BYTES);
    facts.payload_offset = std::uint64_t(payload->raw_offset) + LENGTH_FIELD_BYTES;
    // The section may be longer than its payload because of padding: a raw size of 512 admits
    // lengths up to 504.
    if (facts.payload_bytes > payload->raw_size - LENGTH_FIELD_BYTES) {
        no_launcher(shown, "its payload's length, " + std::to_string(facts.payload_bytes) + " bytes, exceeds its section's " +
                               std::to_string(payload->raw_size - LENGTH_FIELD_BYTES));
    }
    if (resources != nullptr) {
        // The mark is sought as literal text; the manifest is not parsed as XML.
        facts.utf8_code_page = read_manifest(*image, *resources, shown).find(UTF8_CODE_PAGE_MARK) != std::string::npos;
    }
    return facts;
}
