// The random token of per-run directory names: eleven base64url characters from eight
// xorshift32 steps, seeded from the performance counter, a stack address and the process id.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t RANDOM_TOKEN_LENGTH = 11;
constexpr size_t RANDOM_TOKEN_CHARS = RANDOM_TOKEN_LENGTH + 1;  // the terminator too

// The seed: the XOR of both halves of the counter and the address and the process id; never 0.
uint32_t random_token_seed(uint64_t counter, uint64_t address, uint32_t process_id);

// Writes the eleven characters that the seed gives, and a terminator.
void encode_random_token(uint32_t seed, wchar_t* output);

// Seeds afresh from the platform and writes a new token into a buffer of RANDOM_TOKEN_CHARS.
void random_token(wchar_t* output);

// True for the characters a token is made of: letters, digits, "-" and "_".
bool is_random_token_character(wchar_t unit);
