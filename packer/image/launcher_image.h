// Writing a launcher executable from a launcher image, without a linker. The image, linked
// once by the build, ends with the section ".payload" (the payload's 64-bit length, then its
// bytes) and leaves a gap of address space before it for the resource section. Packing copies
// the image's code and data as they are, writes the resource section ".rsrc" into the gap and
// the payload section last, streamed from its source, then fixes the headers and the checksum. The payload's address
// never moves, so the code that reads it needs no change; its file offset is free.
//
// Three steps: read the image's layout, plan the new one, write it.
#pragma once

#include "packer/files/byte_sink.h"
#include "packer/files/little_endian.h"
#include "packer/pe/pe_file.h"
#include "packer/image/resources.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

// Payloads smaller than this are read whole at little cost; they stay on the file alignment,
// so that a small launcher does not grow by the gap. Larger ones start on a page boundary of
// the file: Wine maps a section straight from the file only there, and otherwise reads it whole
// at every start.
constexpr std::uint64_t PAGE_ALIGNED_PAYLOAD_MINIMUM_BYTES = 64 * 1024;

constexpr std::uint16_t SUBSYSTEM_WINDOWS_GUI = 2;
constexpr std::uint16_t SUBSYSTEM_WINDOWS_CONSOLE = 3;

using image_section = pe_section_header;

// What packing needs to know of a launcher image.
struct image_layout {
    byte_buffer headers;  // the image's first SizeOfHeaders bytes
    std::uint64_t file_size = 0;
    std::size_t file_header = 0;  // offsets in headers
    std::size_t optional_header = 0;
    std::size_t section_table = 0;
    std::uint32_t file_alignment = 0, section_alignment = 0;
    std::uint16_t subsystem = 0;  // as linked
    std::vector<image_section> sections;
    // Sections before this index are copied as they are; those after it are written anew:
    // an earlier resource section, if there is one, and the payload section.
    std::size_t kept_sections = 0;
    std::uint32_t resource_address = 0;       // where the resource section starts
    std::uint64_t payload_content_bytes = 0;  // the image's own payload, after the length field
};

// Reads the layout of the launcher image at path. Throws pack_error, naming shown, when the
// file cannot be read or is not a PE32+ image laid out as described above.
image_layout read_image_layout(const std::filesystem::path& path, const std::string& shown);

// The same from in, an image of file_size bytes.
image_layout read_image_layout(std::istream& in, std::uint64_t file_size, const std::string& shown);

// The bytes of address space that the resource section may take: from the end of the last
// kept section to the payload.
std::uint64_t resource_room_bytes(const image_layout& layout);

// The new image: its headers, where each written part starts in the file, and what it holds.
struct image_plan {
    byte_buffer headers;            // patched; the checksum is filled in as the file is written
    std::size_t checksum_field = 0;
    std::uint64_t kept_bytes = 0;   // the image's bytes copied as they are, headers included
    std::uint64_t resource_offset = 0;
    byte_buffer resource_data;      // padded to its size in the file
    std::uint64_t payload_offset = 0;
    std::uint64_t payload_bytes = 0;    // the content after the length field
    std::uint64_t payload_raw_size = 0; // the section's size in the file
};

// Plans the image that holds resources and a payload of payload_bytes, with the subsystem
// field set to subsystem. Throws pack_error, naming shown, when the resources do not fit the
// gap or the image would reach 4 GiB.
image_plan plan_image(const image_layout& layout, const std::vector<resource>& resources,
                      std::uint64_t payload_bytes, std::uint16_t subsystem, const std::string& shown);

// Writes output as planned: the image's kept bytes from image, the resource section, the
// payload's length, then what write_payload writes into the sink it is handed (exactly
// plan.payload_bytes bytes), and the checksum. Throws pack_error when a file cannot be read or
// written, or the payload has another length than planned.
void write_image(const image_plan& plan, const std::filesystem::path& image,
                 const std::function<void(byte_sink&)>& write_payload, const std::filesystem::path& output);

// Writes count bytes of file, from offset on, into out: a payload that lies in a file already.
void copy_file_part(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t count, byte_sink& out);
