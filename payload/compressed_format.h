// The compressed payload's byte format, shared by the zstd launcher's decoder and the packer's
// writer: the header "QJZ", the entry index (names and raw sizes, as in the plain format but
// without content), the block table, then one zstd frame per block. Free of Windows headers.
// docs/payload-format.md describes it.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr unsigned char COMPRESSED_PAYLOAD_HEADER[] = {'Q', 'J', 'Z'};
constexpr size_t COMPRESSED_PAYLOAD_HEADER_BYTES = sizeof COMPRESSED_PAYLOAD_HEADER;

// After the index's end marker: the number of blocks, then per block its frame's size in the
// payload and the bytes it decodes to, each unsigned 32-bit little-endian.
constexpr size_t BLOCK_COUNT_FIELD_BYTES = 4;
constexpr size_t BLOCK_STORED_FIELD_BYTES = 4;
constexpr size_t BLOCK_RAW_FIELD_BYTES = 4;
constexpr size_t BLOCK_TABLE_ROW_BYTES = BLOCK_STORED_FIELD_BYTES + BLOCK_RAW_FIELD_BYTES;

// A block decodes to at most this many bytes, and every decoding thread holds one block: the
// bound is the memory a thread needs. 16 MiB keeps similar files within reach of each other
// (the size stays within a tenth of a solid archive's on real trees) while eight threads need
// 128 MiB at most.
constexpr uint32_t MAX_BLOCK_RAW_BYTES = 16u * 1024 * 1024;
// The compressor's window: the whole block.
constexpr int BLOCK_WINDOW_LOG = 24;
static_assert((1u << BLOCK_WINDOW_LOG) == MAX_BLOCK_RAW_BYTES, "the window spans one block");

// The most blocks a payload has: 64 GiB of files.
constexpr uint32_t MAX_BLOCK_COUNT = 4096;
