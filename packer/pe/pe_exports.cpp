// The application library's check: its headers read once, then its export name table walked
// with every name compared in place, so that the work grows with the table and not with the
// names' lengths.
#include "packer/pe/pe_exports.h"

#include "packer/files/pack_error.h"
#include "packer/pe/pe_file.h"

#include <cstring>

namespace {

// The checks run from coarse to fine: a PE file at all, machine, DLL flag, PE32+ format, export
// directory, then the names. Each throws on failure, so the later ones may rely on what the
// earlier ones established. A file of the wrong kind goes to refuse, while a table that points
// outside the sections' data goes to pe_headers::fail, which words it as damage.
constexpr std::uint64_t EXPORT_DIRECTORY_BYTES = 40;
constexpr std::size_t EXPORT_NAME_COUNT = 24;
constexpr std::size_t EXPORT_NAME_TABLE = 32;
constexpr std::uint64_t NAME_POINTER_BYTES = 4;

// True when the name at rva is entry, its terminator included.
bool name_is(const pe_image& pe, std::uint64_t rva, const std::string& entry) {
    // One byte more than the name, so that for run_code neither run_code2 nor a shorter name
    // matches. Bytes that run out of the section's data count as no match, not as an error.
    const std::uint8_t* name = pe.bytes_at(rva, entry.size() + 1);
    return name != nullptr && std::memcmp(name, entry.c_str(), entry.size() + 1) == 0;
}

}  // namespace

void check_exports(const std::optional<pe_image>& read, const std::string& display, const std::string& entry) {
    const auto refuse = [&](const std::string& why) -> void { throw pack_error(display + ": " + why); };
    if (!read) refuse("is not a Windows DLL (no PE header)");
    const pe_image& pe = *read;
    const pe_headers& headers = pe.headers();
    const pe_file_header& file_header = headers.file_header;
    if (file_header.machine != MACHINE_AMD64) {
        refuse("is not an x86-64 DLL (its machine is " + hex_number(file_header.machine) + ", not " + hex_number(MACHINE_AMD64) + ")");
    }
    if ((file_header.characteristics & CHARACTERISTIC_DLL) == 0) refuse("is not a DLL but a program");
    if (!headers.is_pe32_plus()) {
        refuse("is not a PE32+ (64-bit) DLL (its optional header's magic is " + hex_number(headers.optional_header.magic) +
               ")");
    }
    const std::string missing = "does not export " + entry +
                                " (the launcher calls it; --no-check-export skips this check)";
    const pe_data_directory exports = headers.directory(EXPORT_DIRECTORY);
    // directory gives zeros for an entry beyond those the file has, so this covers a missing entry
    // as well as an empty one.
    if (exports.address == 0) refuse(missing);
    if (!headers.file_offset(exports.address, EXPORT_DIRECTORY_BYTES)) {
        headers.fail("its export directory (" + std::to_string(EXPORT_DIRECTORY_BYTES) + " bytes at address " +
                        hex_number(exports.address) + ") lies outside its sections' data in the file");
    }
    // These two fields end at bytes 28 and 36 of the 40 just checked, so field_at has a value to
    // dereference.
    const std::uint64_t name_count = *pe.field_at(exports.address + EXPORT_NAME_COUNT, 4);
    const std::uint64_t names = *pe.field_at(exports.address + EXPORT_NAME_TABLE, 4);
    if (name_count != 0 && !headers.file_offset(names, name_count * NAME_POINTER_BYTES)) {
        headers.fail("its export name table (" + std::to_string(name_count) + " names of " +
                        std::to_string(NAME_POINTER_BYTES) + " bytes at address " + hex_number(names) +
                        ") lies outside its sections' data in the file");
    }
    // Entries are tried in turn, without relying on the table being sorted.
    for (std::uint64_t i = 0; i < name_count; ++i) {
        if (name_is(pe, *pe.field_at(names + i * NAME_POINTER_BYTES, 4), entry)) return;
    }
    refuse(missing);
}

void check_library_exports(const std::filesystem::path& library, const std::string& display,
                           const std::string& entry) {
    check_exports(open_pe_image(library, display), display, entry);
}
