// Random token: seed, generator and encoding, kept apart so each can be checked by itself.
#include "paths/random_token.h"

#include <windows.h>

namespace {

// Turns a few run-time values into a short text for directory names. random_token folds counter,
// address and process id into one 32-bit seed, and encode_random_token expands that seed into
// bytes and then letters. Nothing is kept between calls, so equal seeds give equal tokens. The
// membership test reads the same alphabet as the encoder, so the two can't disagree.
constexpr wchar_t TOKEN_ALPHABET[] =
    L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr int TOKEN_BYTES = 8;
constexpr int TOKEN_LENGTH = static_cast<int>(RANDOM_TOKEN_LENGTH);

uint32_t low32(uint64_t value) { return static_cast<uint32_t>(value); }
uint32_t high32(uint64_t value) { return static_cast<uint32_t>(value >> 32); }

uint32_t xorshift32(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

}  // namespace

uint32_t random_token_seed(uint64_t counter, uint64_t address, uint32_t process_id) {
    // Equal parts cancel: counter 5, address 0 and process id 5 give 0, which becomes 1.
    const uint32_t seed = low32(counter) ^ high32(counter) ^ low32(address) ^ high32(address) ^ process_id;
    return seed == 0 ? 1 : seed;  // xorshift never leaves the zero state
}

// Seed 1 steps to 270369, whose low byte 33 gives index 8, "I". Ten digits take 60 bits; the last
// holds the remaining four, shifted up by two.
void encode_random_token(uint32_t seed, wchar_t* output) {
    unsigned char b[TOKEN_BYTES];
    uint32_t x = seed;
    for (int k = 0; k < TOKEN_BYTES; ++k) {
        x = xorshift32(x);
        b[k] = static_cast<unsigned char>(x);
    }
    // Base64 of eight bytes, most significant bits first, without fill: 64 bits in 11 digits.
    const unsigned indexes[TOKEN_LENGTH] = {
        static_cast<unsigned>(b[0] >> 2),
        static_cast<unsigned>(((b[0] & 3) << 4) | (b[1] >> 4)),
        static_cast<unsigned>(((b[1] & 15) << 2) | (b[2] >> 6)),
        static_cast<unsigned>(b[2] & 63),
        static_cast<unsigned>(b[3] >> 2),
        static_cast<unsigned>(((b[3] & 3) << 4) | (b[4] >> 4)),
        static_cast<unsigned>(((b[4] & 15) << 2) | (b[5] >> 6)),
        static_cast<unsigned>(b[5] & 63),
        static_cast<unsigned>(b[6] >> 2),
        static_cast<unsigned>(((b[6] & 3) << 4) | (b[7] >> 4)),
        static_cast<unsigned>((b[7] & 15) << 2),
    };
    for (int i = 0; i < TOKEN_LENGTH; ++i) {
        output[i] = TOKEN_ALPHABET[indexes[i]];
    }
    output[TOKEN_LENGTH] = 0;
}

void random_token(wchar_t* output) {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);  // not examined: any value seeds
    const uint32_t seed = random_token_seed(static_cast<uint64_t>(counter.QuadPart),
                                            reinterpret_cast<uintptr_t>(&counter), GetCurrentProcessId());
    encode_random_token(seed, output);
}

// The terminator is no match, so parse_run_directory_name stops at the end of a short name instead
// of reading past it.
bool is_random_token_character(wchar_t unit) {
    for (const wchar_t* letter = TOKEN_ALPHABET; *letter != 0; ++letter) {
        if (*letter == unit) {
            return true;
        }
    }
    return false;
}
