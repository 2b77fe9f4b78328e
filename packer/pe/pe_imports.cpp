// Reading import and delay-import tables.
#include "packer/pe/pe_imports.h"

#include "packer/pe/pe_file.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned IMPORT_DIRECTORY = 1;
constexpr unsigned DELAY_IMPORT_DIRECTORY = 13;
constexpr std::uint64_t IMPORT_DESCRIPTOR_BYTES = 20;
constexpr std::uint64_t IMPORT_NAME_FIELD = 12;
constexpr std::uint64_t IMPORT_THUNKS_FIELD = 16;
constexpr std::uint64_t DELAY_DESCRIPTOR_BYTES = 32;
constexpr std::uint64_t DELAY_NAME_FIELD = 4;
constexpr std::uint64_t DELAY_ATTRIBUTE_RVA_BASED = 1;  // clear: the name is a virtual address
constexpr std::uint64_t MAX_IMPORTED_DLLS = 65536;      // a table with more is damaged

std::string imported_name(const pe_file& pe, const std::vector<pe_section>& sections, std::uint64_t rva) {
    std::uint64_t offset = 0;
    const std::string name = file_offset(sections, rva, offset) ? pe.name_at(offset) : std::string();
    if (name.empty()) pe.fail("is damaged: the name of a DLL it imports lies outside the file");
    return name;
}

}  // namespace

std::optional<std::vector<imported_dll>> imported_dlls(const fs::path& path, const std::string& display) {
    const pe_file pe(path, display);
    std::uint64_t magic = 0, header = 0, signature = 0, machine = 0, optional_magic = 0;
    if (!pe.read(0, 2, magic) || magic != DOS_MAGIC || !pe.read(DOS_NEW_HEADER_OFFSET, 4, header) ||
        !pe.read(header, 4, signature) || signature != PE_SIGNATURE || !pe.read(header + 4, 2, machine) ||
        machine != MACHINE_AMD64 || !pe.read(header + 4 + COFF_HEADER_BYTES, 2, optional_magic) ||
        optional_magic != OPTIONAL_MAGIC_PE32_PLUS) {
        return std::nullopt;
    }
    const std::uint64_t coff = header + 4;
    const std::uint64_t section_count = pe.field(coff + 2, 2, "file header");
    const std::uint64_t optional_size = pe.field(coff + 16, 2, "file header");
    const std::uint64_t optional = coff + COFF_HEADER_BYTES;
    const std::uint64_t image_base = pe.field(optional + PE32_PLUS_IMAGE_BASE_OFFSET, 8, "optional header");
    const std::uint64_t directory_count =
        optional_size >= PE32_PLUS_DIRECTORIES_OFFSET ? pe.field(optional + PE32_PLUS_DIRECTORY_COUNT_OFFSET, 4,
                                                                 "optional header")
                                                      : 0;
    const auto directory_rva = [&](unsigned index) -> std::uint64_t {
        if (index >= directory_count ||
            PE32_PLUS_DIRECTORIES_OFFSET + (index + 1) * DATA_DIRECTORY_BYTES > optional_size) {
            return 0;
        }
        return pe.field(optional + PE32_PLUS_DIRECTORIES_OFFSET + index * DATA_DIRECTORY_BYTES, 4, "data directories");
    };
    const std::vector<pe_section> sections = read_section_table(pe, optional + optional_size, section_count);

    std::vector<imported_dll> found;
    const auto table_offset = [&](std::uint64_t rva, const char* what) {
        std::uint64_t offset = 0;
        if (!file_offset(sections, rva, offset)) pe.fail(std::string("is damaged: its ") + what + " lies outside the file");
        return offset;
    };
    if (const std::uint64_t rva = directory_rva(IMPORT_DIRECTORY); rva != 0) {
        const std::uint64_t start = table_offset(rva, "import table");
        for (std::uint64_t i = 0;; ++i) {
            if (i == MAX_IMPORTED_DLLS) pe.fail("is damaged: its import table has no end");
            const std::uint64_t at = start + i * IMPORT_DESCRIPTOR_BYTES;
            const std::uint64_t name = pe.field(at + IMPORT_NAME_FIELD, 4, "import table");
            const std::uint64_t thunks = pe.field(at + IMPORT_THUNKS_FIELD, 4, "import table");
            if (name == 0 && thunks == 0) break;
            found.push_back({imported_name(pe, sections, name), false});
        }
    }
    if (const std::uint64_t rva = directory_rva(DELAY_IMPORT_DIRECTORY); rva != 0) {
        const std::uint64_t start = table_offset(rva, "delay-load table");
        for (std::uint64_t i = 0;; ++i) {
            if (i == MAX_IMPORTED_DLLS) pe.fail("is damaged: its delay-load table has no end");
            const std::uint64_t at = start + i * DELAY_DESCRIPTOR_BYTES;
            const std::uint64_t attributes = pe.field(at, 4, "delay-load table");
            std::uint64_t name = pe.field(at + DELAY_NAME_FIELD, 4, "delay-load table");
            if (name == 0) break;
            if ((attributes & DELAY_ATTRIBUTE_RVA_BASED) == 0) name -= image_base & 0xFFFFFFFF;
            found.push_back({imported_name(pe, sections, name & 0xFFFFFFFF), true});
        }
    }
    return found;
}
