// Reading fields of a PE file: every offset checked against the file before it is read, and
// relative virtual addresses turned into file offsets through the section table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

constexpr std::uint16_t DOS_MAGIC = 0x5A4D;          // "MZ"
constexpr std::uint32_t PE_SIGNATURE = 0x00004550;   // "PE\0\0"
constexpr std::uint32_t DOS_NEW_HEADER_OFFSET = 0x3C;
constexpr std::uint16_t MACHINE_AMD64 = 0x8664;
constexpr std::uint16_t CHARACTERISTIC_DLL = 0x2000;
constexpr std::uint16_t OPTIONAL_MAGIC_PE32_PLUS = 0x20B;
constexpr std::uint32_t COFF_HEADER_BYTES = 20;
constexpr std::uint32_t SECTION_HEADER_BYTES = 40;
constexpr std::uint32_t PE32_PLUS_IMAGE_BASE_OFFSET = 24;
constexpr std::uint32_t PE32_PLUS_DIRECTORY_COUNT_OFFSET = 108;
constexpr std::uint32_t PE32_PLUS_DIRECTORIES_OFFSET = 112;
constexpr std::uint32_t DATA_DIRECTORY_BYTES = 8;
constexpr std::size_t MAX_PE_NAME_BYTES = 4096;

struct pe_section {
    std::uint64_t address, virtual_size, raw_offset, raw_size;
};

class pe_file {
public:
    // Opens path; display names it in messages. Throws pack_error when it cannot be read.
    pe_file(const std::filesystem::path& path, const std::string& display);

    [[noreturn]] void fail(const std::string& what) const;

    // Little-endian field of width bytes at offset; false when it lies outside the file.
    bool read(std::uint64_t offset, unsigned width, std::uint64_t& value) const;

    // The same, throwing pack_error ("is damaged: its WHAT lies outside the file") instead.
    std::uint64_t field(std::uint64_t offset, unsigned width, const char* what) const;

    // A zero-terminated name at offset, or empty when it does not end within the file.
    std::string name_at(std::uint64_t offset) const;

private:
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
    std::string display_;
    std::uint64_t size_ = 0;
};

// The count section headers of the table at offset table, as the loader reads them.
std::vector<pe_section> read_section_table(const pe_file& pe, std::uint64_t table, std::uint64_t count);

// The file offset of a relative virtual address, found through the section that holds it.
bool file_offset(const std::vector<pe_section>& sections, std::uint64_t rva, std::uint64_t& offset);
