// A PE file's headers read once into types: the file header, the PE32+ optional header with
// its data directories, the section table; every count and offset in them checked against the
// file in one place (read_pe_headers) before anything uses it, each refusal naming the file and
// the numbers that disagree. Relative virtual addresses become file offsets here, and the
// sections' data is read through here, so that the readers of tables (exports, imports) can
// only reach bytes that lie in the file.
#pragma once

#include "packer/files/little_endian.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

constexpr std::uint16_t DOS_MAGIC = 0x5A4D;          // "MZ"
constexpr std::uint32_t PE_SIGNATURE = 0x00004550;   // "PE\0\0"
constexpr std::uint32_t DOS_HEADER_BYTES = 0x40;
constexpr std::uint32_t DOS_NEW_HEADER_OFFSET = 0x3C;
constexpr std::uint16_t MACHINE_AMD64 = 0x8664;
constexpr std::uint16_t CHARACTERISTIC_DLL = 0x2000;
constexpr std::uint16_t OPTIONAL_MAGIC_PE32_PLUS = 0x20B;
constexpr std::uint32_t SIGNATURE_BYTES = 4;
constexpr std::uint32_t COFF_HEADER_BYTES = 20;
constexpr std::uint32_t PE32_PLUS_FIXED_BYTES = 112;  // the optional header before its directories
constexpr std::uint32_t DATA_DIRECTORY_BYTES = 8;
constexpr std::uint32_t MAX_DATA_DIRECTORIES = 16;
constexpr std::uint32_t SECTION_HEADER_BYTES = 40;
constexpr std::size_t SECTION_NAME_BYTES = 8;
constexpr std::size_t MAX_PE_NAME_BYTES = 4096;

// Offsets of the fields that a writer of headers patches: in the file header, in the PE32+
// optional header, in a section header.
constexpr std::size_t FILE_HEADER_SECTION_COUNT = 2;
constexpr std::size_t OPTIONAL_INITIALIZED_DATA_BYTES = 8;
constexpr std::size_t OPTIONAL_IMAGE_BYTES = 56;
constexpr std::size_t OPTIONAL_CHECKSUM = 64;
constexpr std::size_t OPTIONAL_SUBSYSTEM = 68;
constexpr std::size_t OPTIONAL_STACK_RESERVE = 72;
constexpr std::size_t OPTIONAL_DIRECTORIES = PE32_PLUS_FIXED_BYTES;
constexpr std::size_t SECTION_VIRTUAL_SIZE = 8;
constexpr std::size_t SECTION_ADDRESS = 12;
constexpr std::size_t SECTION_RAW_SIZE = 16;
constexpr std::size_t SECTION_RAW_OFFSET = 20;
constexpr std::size_t SECTION_CHARACTERISTICS = 36;

// The data directories by index.
constexpr unsigned EXPORT_DIRECTORY = 0;
constexpr unsigned IMPORT_DIRECTORY = 1;
constexpr unsigned RESOURCE_DIRECTORY = 2;
constexpr unsigned CERTIFICATE_DIRECTORY = 4;
constexpr unsigned DELAY_IMPORT_DIRECTORY = 13;

// The COFF file header, fields in file order.
struct pe_file_header {
    std::uint16_t machine = 0;
    std::uint16_t section_count = 0;
    std::uint32_t time_stamp = 0;
    std::uint32_t symbol_table_offset = 0;
    std::uint32_t symbol_count = 0;
    std::uint16_t optional_header_bytes = 0;
    std::uint16_t characteristics = 0;
};

struct pe_data_directory {
    std::uint32_t address = 0;  // a relative virtual address, or a file offset for certificates
    std::uint32_t bytes = 0;
};

// The PE32+ optional header: the fields the packer uses, and every data directory.
struct pe_optional_header {
    std::uint16_t magic = 0;
    std::uint64_t image_base = 0;
    std::uint32_t section_alignment = 0;
    std::uint32_t file_alignment = 0;
    std::uint32_t image_bytes = 0;
    std::uint32_t headers_bytes = 0;
    std::uint16_t subsystem = 0;
    std::uint64_t stack_reserve = 0;  // the main thread's stack, and every thread's by default
    std::uint32_t directory_count = 0;
    std::vector<pe_data_directory> directories;  // directory_count of them; empty unless PE32+
};

struct pe_section_header {
    std::string name;
    std::uint32_t virtual_size = 0, address = 0, raw_size = 0, raw_offset = 0, characteristics = 0;
};

// Bytes of the file: where they start and how many.
struct pe_file_span {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    std::size_t section = 0;  // the section whose data holds them
};

// A PE file's headers as read and checked.
struct pe_headers {
    std::string display;  // the file as messages name it
    std::uint64_t file_size = 0;
    std::uint32_t signature_offset = 0;  // where the DOS header points
    std::uint32_t file_header_offset = 0;
    std::uint32_t optional_header_offset = 0;
    std::uint32_t section_table_offset = 0;
    pe_file_header file_header;
    pe_optional_header optional_header;
    std::vector<pe_section_header> sections;  // in address order, not overlapping

    bool is_pe32_plus() const { return optional_header.magic == OPTIONAL_MAGIC_PE32_PLUS; }

    // The directory at index; zeros when the header has fewer.
    pe_data_directory directory(unsigned index) const;

    // The data in the file from rva to the end of the section that holds it; nullopt when no
    // section's data in the file holds rva. A binary search: the sections are in address order.
    std::optional<pe_file_span> data_at(std::uint64_t rva) const;

    // The file offset of the bytes bytes at rva, when one section's data in the file holds
    // them all; nullopt otherwise.
    std::optional<std::uint64_t> file_offset(std::uint64_t rva, std::uint64_t bytes) const;

    // Throws pack_error: DISPLAY: is damaged: WHAT.
    [[noreturn]] void fail(const std::string& what) const;
};

// "0x1F" and the like, as messages give addresses and field values.
std::string hex_number(std::uint64_t value);

// True when start begins with a DOS header ("MZ"), as every PE file does.
bool starts_as_dos_program(const byte_buffer& start);

// Reads and checks the headers of a PE file from start, its first bytes (the whole file or at
// least every header), file_size being the whole file's. nullopt when it is no PE file at all
// (no "MZ" or no "PE\0\0" where the DOS header points). Throws pack_error, naming display, when
// a header, the data directories or the section table disagree with each other or the file.
// The optional header's fields are read only for PE32+.
std::optional<pe_headers> read_pe_headers(const byte_buffer& start, std::uint64_t file_size,
                                          const std::string& display);

// Reads count bytes at offset of a file into out; false when they cannot be read.
using pe_read_function = std::function<bool(std::uint64_t offset, std::size_t count, std::uint8_t* out)>;

// A PE file's checked headers, and its sections' data, each read once, when first asked for;
// the sections' data do not overlap, so that all of it together is never more than the file.
class pe_image {
public:
    pe_image(pe_headers headers, pe_read_function read);

    const pe_headers& headers() const { return headers_; }

    // The bytes bytes at rva, inside one section's data in the file; nullptr when no section's
    // data holds them all. Throws pack_error when the file cannot be read.
    const std::uint8_t* bytes_at(std::uint64_t rva, std::uint64_t bytes) const;

    // The zero-terminated name at rva, at most MAX_PE_NAME_BYTES long; nullopt when it does
    // not end within the data of the section that holds it.
    std::optional<std::string> name_at(std::uint64_t rva) const;

    // The little-endian field of width bytes at rva; nullopt when it lies outside the file.
    std::optional<std::uint64_t> field_at(std::uint64_t rva, unsigned width) const;

private:
    const byte_buffer& section_data(std::size_t index) const;

    pe_headers headers_;
    pe_read_function read_;
    mutable std::vector<std::optional<byte_buffer>> loaded_;
};

// The PE file at path, its headers read and checked; nullopt when it is no PE file. Throws
// pack_error as read_pe_headers does, or when the file cannot be read.
std::optional<pe_image> open_pe_image(const std::filesystem::path& path, const std::string& display);

// The same for a file's bytes in memory.
std::optional<pe_image> pe_image_of(const byte_buffer& bytes, const std::string& display);
