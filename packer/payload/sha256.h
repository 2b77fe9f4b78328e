// SHA-256 (FIPS 180-4) over bytes given in pieces: the digest that names a cached build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class sha256 {
public:
    sha256();
    void add(const void* data, std::size_t count);
    // The digest of everything added; the object is spent afterwards.
    std::array<std::uint8_t, 32> finish();

private:
    void compress(const std::uint8_t* block);
    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> block_{};
    std::size_t block_used_ = 0;
    std::uint64_t total_bytes_ = 0;
};
