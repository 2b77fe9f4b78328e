// Reads just enough of a PE file to tell whether it is a 64-bit DLL and which names it
// exports; every offset is checked against the file before it is read.
#include "pe_exports.h"

#include "file_system.h"
#include "little_endian.h"
#include "pack_error.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Confirms that a library is an x86-64 PE32+ DLL whose export table lists one given name,
// returning silently when it does and throwing pack_error otherwise. check_library_exports opens
// the library as a pe_file and walks the headers in order, since the place of each one comes from
// the one before. It then loads the section table, which file_offset needs to turn the export
// table's relative virtual addresses into places in the file. Reads go through pe_file, whose
// bounds check uses the size taken at opening.
constexpr std::uint16_t DOS_MAGIC = 0x5A4D;          // "MZ"
constexpr std::uint32_t PE_SIGNATURE = 0x00004550;   // "PE\0\0"
constexpr std::uint32_t DOS_NEW_HEADER_OFFSET = 0x3C;
constexpr std::uint16_t MACHINE_AMD64 = 0x8664;
constexpr std::uint16_t CHARACTERISTIC_DLL = 0x2000;
constexpr std::uint16_t OPTIONAL_MAGIC_PE32_PLUS = 0x20B;
constexpr std::uint32_t COFF_HEADER_BYTES = 20;
constexpr std::uint32_t SECTION_HEADER_BYTES = 40;
constexpr std::uint32_t PE32_PLUS_DIRECTORY_COUNT_OFFSET = 108;
constexpr std::uint32_t PE32_PLUS_DIRECTORIES_OFFSET = 112;
constexpr std::size_t MAX_EXPORT_NAME_BYTES = 4096;

using file_handle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

class pe_file {
public:
    pe_file(const std::filesystem::path& path, const std::string& display)
        : file_(open_file(path, "rb"), std::fclose), display_(display) {
        // A null file_ has to be refused before fseek uses it; unique_ptr skips its deleter for a
        // null pointer, so the throw closes nothing.
        if (!file_) fail("cannot be read");
        std::fseek(file_.get(), 0, SEEK_END);
        size_ = static_cast<std::uint64_t>(std::ftell(file_.get()));
    }

    [[noreturn]] void fail(const std::string& what) const { throw pack_error(display_ + ": " + what); }

    // Little-endian field of width bytes at offset; false when it lies outside the file.
    bool read(std::uint64_t offset, unsigned width, std::uint64_t& value) const {
        std::uint8_t bytes[8];
        // Comparing width with what is left after offset cannot wrap, whereas offset + width
        // could. With size_ 100, four bytes at 98 are refused because 4 > 2. width must not exceed
        // the 8 bytes of the buffer. value stays untouched on failure, which name_at relies on.
        if (offset > size_ || width > size_ - offset) return false;
        if (std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET) != 0) return false;
        if (std::fread(bytes, 1, width, file_.get()) != width) return false;
        value = read_little_endian(bytes, width);
        return true;
    }

    std::uint64_t field(std::uint64_t offset, unsigned width, const char* what) const {
        std::uint64_t value = 0;
        if (!read(offset, width, value)) fail(std::string("is damaged: its ") + what + " lies outside the file");
        return value;
    }

    // A zero-terminated name at offset, or empty when it does not end within the file.
    std::string name_at(std::uint64_t offset) const {
        std::string name;
        std::uint64_t c = 0;
        while (name.size() < MAX_EXPORT_NAME_BYTES && read(offset + name.size(), 1, c) && c != 0) {
            name += static_cast<char>(c);
        }
        // c still holds the last character when a later read failed or the length limit was
        // reached, so a cut-off name comes back empty instead of being compared as if whole.
        return c == 0 ? name : std::string();
    }

private:
    file_handle file_;
    std::string display_;
    std::uint64_t size_ = 0;
};

// check_library_exports fills these by position, so the order here and in its push_back must
// agree.
struct section {
    std::uint64_t address, virtual_size, raw_offset, raw_size;
};

// The file offset of a relative virtual address, found through the section that holds it.
bool file_offset(const std::vector<section>& sections, std::uint64_t rva, std::uint64_t& offset) {
    for (const section& s : sections) {
        const std::uint64_t extent = s.virtual_size > s.raw_size ? s.virtual_size : s.raw_size;
        // raw_size is the bound that decides, because bytes past it exist only in memory. With
        // address 0x1000, raw_offset 0x400 and raw_size 0x200, rva 0x1010 gives 0x410, while
        // 0x1200 is not found whatever virtual_size is.
        if (rva >= s.address && rva < s.address + extent && rva - s.address < s.raw_size) {
            offset = s.raw_offset + (rva - s.address);
            return true;
        }
    }
    return false;
}

}  // namespace

void check_library_exports(const std::filesystem::path& library, const std::string& display,
                           const std::string& entry) {
    const pe_file pe(library, display);
    std::uint64_t magic = 0, signature = 0, header = 0;
    // Uses read rather than field so that a file too short for these headers is reported as no
    // DLL, not as a damaged one. The order matters: header must be filled before it serves as the
    // signature's offset.
    if (!pe.read(0, 2, magic) || magic != DOS_MAGIC || !pe.read(DOS_NEW_HEADER_OFFSET, 4, header) ||
        !pe.read(header, 4, signature) || signature != PE_SIGNATURE) {
        pe.fail("is not a Windows DLL (no PE header)");
    }
    // Skips the 4-byte signature: with header 0x80, coff is 0x84 and optional is 0x98.
    const std::uint64_t coff = header + 4;
    if (pe.field(coff, 2, "file header") != MACHINE_AMD64) pe.fail("is not an x86-64 DLL");
    const std::uint64_t section_count = pe.field(coff + 2, 2, "file header");
    const std::uint64_t optional_size = pe.field(coff + 16, 2, "file header");
    if ((pe.field(coff + 18, 2, "file header") & CHARACTERISTIC_DLL) == 0) {
        pe.fail("is not a DLL but a program");
    }
    const std::uint64_t optional = coff + COFF_HEADER_BYTES;
    if (pe.field(optional, 2, "optional header") != OPTIONAL_MAGIC_PE32_PLUS) {
        pe.fail("is not a PE32+ (64-bit) DLL");
    }
    // The optional header must reach the end of its first directory entry, 120 bytes, before the
    // count is read. A shorter one counts as having no directories and so as lacking the export.
    const std::uint64_t directory_count =
        optional_size >= PE32_PLUS_DIRECTORIES_OFFSET + 8
            ? pe.field(optional + PE32_PLUS_DIRECTORY_COUNT_OFFSET, 4, "optional header")
            : 0;
    const std::string missing = "does not export " + entry +
                                " (the launcher calls it; --no-check-export skips this check)";
    if (directory_count == 0) pe.fail(missing);
    const std::uint64_t export_rva = pe.field(optional + PE32_PLUS_DIRECTORIES_OFFSET, 4, "export directory");
    if (export_rva == 0) pe.fail(missing);

    std::vector<section> sections;
    const std::uint64_t table = optional + optional_size;
    for (std::uint64_t i = 0; i < section_count; ++i) {
        const std::uint64_t at = table + i * SECTION_HEADER_BYTES;
        sections.push_back({pe.field(at + 12, 4, "section table"), pe.field(at + 8, 4, "section table"),
                            pe.field(at + 20, 4, "section table"), pe.field(at + 16, 4, "section table")});
    }
    std::uint64_t exports = 0;
    if (!file_offset(sections, export_rva, exports)) pe.fail("is damaged: its export table lies outside the file");
    const std::uint64_t name_count = pe.field(exports + 24, 4, "export table");
    std::uint64_t names = 0;
    // With no names the address is not looked up at all; the loop below then does nothing and the
    // entry is reported as missing.
    if (name_count != 0 && !file_offset(sections, pe.field(exports + 32, 4, "export table"), names)) {
        pe.fail("is damaged: its export names lie outside the file");
    }
    for (std::uint64_t i = 0; i < name_count; ++i) {
        std::uint64_t name = 0;
        // A name whose address is in no section's data is passed over, so one bad entry does not
        // hide a good one. The array of addresses itself must lie in the file, or field throws.
        if (!file_offset(sections, pe.field(names + 4 * i, 4, "export names"), name)) continue;
        if (pe.name_at(name) == entry) return;
    }
    pe.fail(missing);
}
