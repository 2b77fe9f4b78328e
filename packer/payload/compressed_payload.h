// The compressed payload: the entries' names and sizes readable as they are, their bytes in
// blocks of at most 16 MiB, each compressed on its own into one zstd frame with its checksum.
// Blocks are compressed on several threads; the frames do not depend on how many.
#pragma once

#include "packer/files/byte_sink.h"
#include "packer/payload/entries.h"

#include <cstdint>
#include <vector>

constexpr int MIN_COMPRESSION_LEVEL = 1;
constexpr int MAX_COMPRESSION_LEVEL = 19;
// Within a tenth of a solid archive's size on real trees, at a fraction of its time.
constexpr int DEFAULT_COMPRESSION_LEVEL = 19;

// The order a compressed payload keeps: the application library first, then the others grouped
// by their extension (compared without regard to ASCII case), in their given order within a
// group, so that similar files share a block.
std::vector<pack_entry> compressed_entry_order(const std::vector<pack_entry>& entries);

struct compressed_payload {
    std::vector<std::uint8_t> head;  // header, index, block table
    std::vector<std::vector<std::uint8_t>> frames;
    std::uint64_t raw_bytes = 0;  // the entries' bytes, decoded

    std::uint64_t size() const;
    void write(byte_sink& output) const;
};

// Compresses the entries, in the order given, at level. show_progress: report blocks on
// standard error as they are done. Throws pack_error when a file cannot be read or changed
// size, or the files hold more than the format's blocks can.
compressed_payload compress_payload(const std::vector<pack_entry>& entries, int level, bool show_progress);
