// Reading import and delay-import tables: each descriptor must lie in its section's data,
// each name within its section's data and the length of a file name; a name that several
// descriptors give is listed once.
#include "packer/pe/pe_imports.h"

#include "packer/files/pack_error.h"
#include "packer/pe/pe_file.h"

#include <set>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t IMPORT_DESCRIPTOR_BYTES = 20;
constexpr std::uint64_t IMPORT_NAME_FIELD = 12;
constexpr std::uint64_t IMPORT_THUNKS_FIELD = 16;
constexpr std::uint64_t DELAY_DESCRIPTOR_BYTES = 32;
constexpr std::uint64_t DELAY_NAME_FIELD = 4;
constexpr std::uint64_t DELAY_ATTRIBUTE_RVA_BASED = 1;  // clear: the name is a virtual address
constexpr std::uint64_t MAX_IMPORTED_DLLS = 65536;      // a table with more is damaged
// A DLL is a file, and a file name on Windows is at most this long.
constexpr std::size_t MAX_DLL_NAME_BYTES = 255;

// One table of descriptors, read to its terminating entry.
class import_table_reader {
public:
    import_table_reader(const pe_image& pe, const char* what, std::uint64_t descriptor_bytes)
        : pe_(pe), what_(what), descriptor_bytes_(descriptor_bytes) {}

    // The field of width bytes at field in descriptor index of the table at rva.
    std::uint64_t field(std::uint64_t rva, std::uint64_t index, std::uint64_t field, unsigned width) const {
        if (index == MAX_IMPORTED_DLLS) {
            pe_.headers().fail("its " + what_ + " at address " + hex_number(rva) + " has no end within " +
                             std::to_string(MAX_IMPORTED_DLLS) + " entries");
        }
        const std::uint64_t at = rva + index * descriptor_bytes_;
        if (!pe_.headers().file_offset(at, descriptor_bytes_)) {
            pe_.headers().fail("its " + what_ + " at address " + hex_number(rva) + " runs out of its section's data in the file after " +
                             std::to_string(index) + " entries, without its closing entry");
        }
        return *pe_.field_at(at + field, width);
    }

    // Adds the name at rva to found, unless an earlier descriptor gave it.
    void add_name(std::uint64_t rva, bool delayed, std::vector<imported_dll>& found) {
        const std::optional<std::string> name = pe_.name_at(rva);
        if (!name || name->empty()) {
            pe_.headers().fail("the name of a DLL in its " + what_ + " (at address " + hex_number(rva) +
                             ") does not end within its section's data in the file");
        }
        if (name->size() > MAX_DLL_NAME_BYTES) {
            pe_.headers().fail("the name of a DLL in its " + what_ + " (at address " + hex_number(rva) + ") is " +
                             std::to_string(name->size()) + " bytes long, more than the " +
                             std::to_string(MAX_DLL_NAME_BYTES) + " of a file name");
        }
        if (seen_.insert(*name).second) found.push_back({*name, delayed});
    }

private:
    const pe_image& pe_;
    std::string what_;
    std::uint64_t descriptor_bytes_;
    std::set<std::string> seen_;
};

}  // namespace

std::optional<std::vector<imported_dll>> imported_dlls(const pe_image& pe) {
    if (pe.headers().file_header.machine != MACHINE_AMD64 || !pe.headers().is_pe32_plus()) return std::nullopt;
    std::vector<imported_dll> found;
    if (const std::uint64_t rva = pe.headers().directory(IMPORT_DIRECTORY).address; rva != 0) {
        import_table_reader table(pe, "import table", IMPORT_DESCRIPTOR_BYTES);
        for (std::uint64_t i = 0;; ++i) {
            const std::uint64_t name = table.field(rva, i, IMPORT_NAME_FIELD, 4);
            const std::uint64_t thunks = table.field(rva, i, IMPORT_THUNKS_FIELD, 4);
            if (name == 0 && thunks == 0) break;
            table.add_name(name, false, found);
        }
    }
    if (const std::uint64_t rva = pe.headers().directory(DELAY_IMPORT_DIRECTORY).address; rva != 0) {
        import_table_reader table(pe, "delay-load table", DELAY_DESCRIPTOR_BYTES);
        const std::uint64_t image_base = pe.headers().optional_header.image_base;
        for (std::uint64_t i = 0;; ++i) {
            const std::uint64_t attributes = table.field(rva, i, 0, 4);
            std::uint64_t name = table.field(rva, i, DELAY_NAME_FIELD, 4);
            if (name == 0) break;
            if ((attributes & DELAY_ATTRIBUTE_RVA_BASED) == 0) name -= image_base & 0xFFFFFFFF;
            table.add_name(name & 0xFFFFFFFF, true, found);
        }
    }
    return found;
}

std::optional<std::vector<imported_dll>> imported_dlls(const fs::path& path, const std::string& display) {
    const std::optional<pe_image> pe = open_pe_image(path, display);
    if (!pe) return std::nullopt;
    return imported_dlls(*pe);
}
