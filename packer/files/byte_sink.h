// Where streamed bytes go: a payload file, or the executable being written, which sums them
// into its checksum on the way.
#pragma once

#include <cstddef>
#include <cstdint>

class byte_sink {
public:
    virtual ~byte_sink() = default;
    // Takes count bytes at data; throws pack_error when they cannot be written.
    virtual void write(const void* data, std::size_t count) = 0;
};
