// The payload section of a linked launcher, laid out after the link: its data goes in without
// passing through the linker (whose memory would grow with it), and a payload worth mapping
// starts on a page boundary of the file. Wine maps a section straight from the file only where
// its file offset is a multiple of the page size, and otherwise reads it whole at every start;
// the linker aligns sections to 512 bytes in the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

// Payloads smaller than this are read whole at little cost; they stay on the linker's 512-byte
// alignment, so that a small launcher does not grow by the gap.
constexpr std::uint64_t PAGE_ALIGNED_PAYLOAD_MINIMUM_BYTES = 64 * 1024;

// Writes `output` from the linked image `input`, whose last section ".payload" ends the file
// and begins with the payload's 64-bit length. With `payload_file`, the section's content after
// the length becomes that file's bytes, streamed, and the section and image sizes grow to hold
// them; without it the content stays. The section moves to a page boundary of the file when it
// holds at least the minimum. The section table and the image checksum follow; nothing else
// in the image refers to the section by file offset, and its address does not change. Returns
// false, writing nothing, when there is no payload file and no move to make. Throws pack_error
// when the image is not laid out as described or a file cannot be read or written.
bool lay_out_payload_section(const std::filesystem::path& input, const std::filesystem::path& output,
                             const std::optional<std::filesystem::path>& payload_file = std::nullopt);
