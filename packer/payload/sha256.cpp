// SHA-256 as FIPS 180-4 defines it: 64-byte blocks, the message padded with one bit, zeros and
// its length in bits.
#include "packer/payload/sha256.h"

#include <algorithm>
#include <cstring>

namespace {

// Computes a digest over input that arrives in pieces of any size. add collects bytes in a 64-byte
// block and hands each full block to compress, which mixes it into eight state words. finish sends
// the padding through add as well and then writes the state out, so it changes the object it reads
// from.
constexpr std::uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
constexpr std::array<std::uint32_t, 8> INITIAL_STATE = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr std::size_t BLOCK_BYTES = 64;
constexpr std::size_t LENGTH_FIELD_BYTES = 8;

// count must lie between 1 and 31: 0 would shift by the full 32 bits, which is undefined.
std::uint32_t rotate_right(std::uint32_t value, unsigned count) {
    return (value >> count) | (value << (32 - count));
}

}  // namespace

sha256::sha256() : state_(INITIAL_STATE) {}

void sha256::compress(const std::uint8_t* block) {
    std::uint32_t schedule[64];
    for (std::size_t i = 0; i < 16; ++i) {
        // Words are read high byte first: bytes 61 62 63 80 give 0x61626380. The casts keep the
        // shift by 24 unsigned, as a promoted byte would be a signed int.
        schedule[i] = static_cast<std::uint32_t>(block[4 * i]) << 24 | static_cast<std::uint32_t>(block[4 * i + 1]) << 16 |
                      static_cast<std::uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
    }
    for (std::size_t i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotate_right(schedule[i - 15], 7) ^ rotate_right(schedule[i - 15], 18) ^ (schedule[i - 15] >> 3);
        const std::uint32_t s1 = rotate_right(schedule[i - 2], 17) ^ rotate_right(schedule[i - 2], 19) ^ (schedule[i - 2] >> 10);
        schedule[i] = schedule[i - 16] + s0 + schedule[i - 7] + s1;
    }
    std::array<std::uint32_t, 8> v = state_;
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotate_right(v[4], 6) ^ rotate_right(v[4], 11) ^ rotate_right(v[4], 25);
        const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const std::uint32_t t1 = v[7] + s1 + choice + ROUND_CONSTANTS[i] + schedule[i];
        const std::uint32_t s0 = rotate_right(v[0], 2) ^ rotate_right(v[0], 13) ^ rotate_right(v[0], 22);
        const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        const std::uint32_t t2 = s0 + majority;
        // The right side is built in full from the old values before it is assigned, so no word is
        // overwritten while it is still needed.
        v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    for (std::size_t i = 0; i < 8; ++i) state_[i] += v[i];
}

// Between calls the block is never full, because it is compressed as soon as it fills. Starting
// from an empty block, 100 bytes compress one block and leave 36 waiting.
void sha256::add(const void* data, std::size_t count) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    total_bytes_ += count;
    while (count > 0) {
        const std::size_t taken = std::min(count, BLOCK_BYTES - block_used_);
        std::memcpy(block_.data() + block_used_, bytes, taken);
        block_used_ += taken;
        bytes += taken;
        count -= taken;
        if (block_used_ == BLOCK_BYTES) {
            compress(block_.data());
            block_used_ = 0;
        }
    }
}

std::array<std::uint8_t, 32> sha256::finish() {
    // Taken before the padding, because add counts the padding bytes too.
    const std::uint64_t total_bits = total_bytes_ * 8;
    const std::uint8_t one_bit = 0x80;
    add(&one_bit, 1);
    // Zeros run until 8 bytes are left for the length. A 3-byte message takes 52 of them (3 + 1 +
    // 52 + 8 = 64); a 60-byte one lacks the room, so 3 zeros finish its block and 56 begin
    // another.
    const std::uint8_t zero = 0;
    while (block_used_ != BLOCK_BYTES - LENGTH_FIELD_BYTES) add(&zero, 1);
    std::uint8_t length[LENGTH_FIELD_BYTES];
    for (std::size_t i = 0; i < LENGTH_FIELD_BYTES; ++i) length[i] = static_cast<std::uint8_t>(total_bits >> (56 - 8 * i));
    // Brings the block to exactly 64 bytes, so add compresses it and state_ is final.
    add(length, LENGTH_FIELD_BYTES);
    std::array<std::uint8_t, 32> digest;
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
    }
    return digest;
}
