// Reads just enough of a PE file to tell whether it is a 64-bit DLL and which names it
// exports; every offset is checked against the file before it is read.
#include "packer/pe/pe_exports.h"

#include "packer/pe/pe_file.h"

void check_library_exports(const std::filesystem::path& library, const std::string& display,
                           const std::string& entry) {
    const pe_file pe(library, display);
    std::uint64_t magic = 0, signature = 0, header = 0;
    if (!pe.read(0, 2, magic) || magic != DOS_MAGIC || !pe.read(DOS_NEW_HEADER_OFFSET, 4, header) ||
        !pe.read(header, 4, signature) || signature != PE_SIGNATURE) {
        pe.fail("is not a Windows DLL (no PE header)");
    }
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
    const std::uint64_t directory_count =
        optional_size >= PE32_PLUS_DIRECTORIES_OFFSET + 8
            ? pe.field(optional + PE32_PLUS_DIRECTORY_COUNT_OFFSET, 4, "optional header")
            : 0;
    const std::string missing = "does not export " + entry +
                                " (the launcher calls it; --no-check-export skips this check)";
    if (directory_count == 0) pe.fail(missing);
    const std::uint64_t export_rva = pe.field(optional + PE32_PLUS_DIRECTORIES_OFFSET, 4, "export directory");
    if (export_rva == 0) pe.fail(missing);

    const std::vector<pe_section> sections = read_section_table(pe, optional + optional_size, section_count);
    std::uint64_t exports = 0;
    if (!file_offset(sections, export_rva, exports)) pe.fail("is damaged: its export table lies outside the file");
    const std::uint64_t name_count = pe.field(exports + 24, 4, "export table");
    std::uint64_t names = 0;
    if (name_count != 0 && !file_offset(sections, pe.field(exports + 32, 4, "export table"), names)) {
        pe.fail("is damaged: its export names lie outside the file");
    }
    for (std::uint64_t i = 0; i < name_count; ++i) {
        std::uint64_t name = 0;
        if (!file_offset(sections, pe.field(names + 4 * i, 4, "export names"), name)) continue;
        if (pe.name_at(name) == entry) return;
    }
    pe.fail(missing);
}
