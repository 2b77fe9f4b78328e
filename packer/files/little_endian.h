// Little-endian fields in byte buffers: the one encoding that every format the packer reads or
// writes uses (PE headers, resources, icons, the payload's sizes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using byte_buffer = std::vector<std::uint8_t>;

// The unsigned field of width bytes (at most 8) that starts at at.
inline std::uint64_t read_little_endian(const std::uint8_t* at, unsigned width) {
    std::uint64_t value = 0;
    for (unsigned i = width; i-- > 0;) value = (value << 8) | at[i];
    return value;
}

inline void write_little_endian(std::uint8_t* at, std::uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint32_t read16(const byte_buffer& in, std::size_t at) {
    return static_cast<std::uint32_t>(read_little_endian(&in[at], 2));
}

inline std::uint32_t read32(const byte_buffer& in, std::size_t at) {
    return static_cast<std::uint32_t>(read_little_endian(&in[at], 4));
}

inline void set16(byte_buffer& out, std::size_t at, std::uint64_t value) { write_little_endian(&out[at], value, 2); }

inline void set32(byte_buffer& out, std::size_t at, std::uint64_t value) { write_little_endian(&out[at], value, 4); }

// Appends the field of width bytes to out.
inline void put_little_endian(byte_buffer& out, std::uint64_t value, unsigned width) {
    out.resize(out.size() + width);
    write_little_endian(&out[out.size() - width], value, width);
}

inline void put16(byte_buffer& out, std::uint64_t value) { put_little_endian(out, value, 2); }

inline void put32(byte_buffer& out, std::uint64_t value) { put_little_endian(out, value, 4); }
