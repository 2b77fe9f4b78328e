// Page alignment of the payload inside a linked launcher file: Wine maps a section straight
// from the file only where its file offset is a multiple of the page size, and otherwise reads
// it into memory whole at every start; the linker aligns sections to 512 bytes in the file.
#pragma once

#include <cstdint>
#include <filesystem>

// Payloads smaller than this are read whole at little cost; they are left where they are, so
// that a small launcher does not grow by the gap.
constexpr std::uint64_t PAGE_ALIGNED_PAYLOAD_MINIMUM_BYTES = 64 * 1024;

// When the raw data of the linked image's last section, the payload, is at least the minimum
// and not yet on a page boundary: copies `input` to `output` with that data moved to the next
// multiple of 4096 bytes in the file, the section table and the image checksum following, and
// returns true. Nothing else in the image refers to that data by file offset. Returns false,
// writing nothing, when no move is needed. Throws pack_error when the file is not a PE image
// whose last section is the payload and ends the file.
bool align_payload_to_page(const std::filesystem::path& input, const std::filesystem::path& output);
