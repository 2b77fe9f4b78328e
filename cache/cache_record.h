// The record that makes a launcher run from a per-user cache: the cache's name and the build's
// digest, written by the packer as the last bytes of the payload section, after the payload's
// end marker. Shared by the packer, which writes it, and the launcher, which reads it; free of
// Windows headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "payload/entry_name_rules.h"

// Layout, offsets from the record's first byte:
//   0   32  the build: 32 lower-case hexadecimal digits, ASCII
//   32  64  the name: ASCII, the unused bytes after it zero
//   96  8   the magic "TarvCach"
constexpr size_t CACHE_BUILD_CHARS = 32;
constexpr size_t CACHE_NAME_MAX_CHARS = 64;
constexpr size_t CACHE_RECORD_BUILD_OFFSET = 0;
constexpr size_t CACHE_RECORD_NAME_OFFSET = CACHE_RECORD_BUILD_OFFSET + CACHE_BUILD_CHARS;
constexpr size_t CACHE_RECORD_MAGIC_OFFSET = CACHE_RECORD_NAME_OFFSET + CACHE_NAME_MAX_CHARS;
constexpr unsigned char CACHE_RECORD_MAGIC[] = {'T', 'a', 'r', 'v', 'C', 'a', 'c', 'h'};
constexpr size_t CACHE_RECORD_MAGIC_BYTES = sizeof CACHE_RECORD_MAGIC;
constexpr size_t CACHE_RECORD_BYTES = CACHE_RECORD_MAGIC_OFFSET + CACHE_RECORD_MAGIC_BYTES;

constexpr bool is_cache_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

constexpr bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A name is 1 to 64 letters, digits, '.', '_' and '-', and also a plain file name: not "." or
// "..", no trailing dot, no device name such as "nul".
constexpr bool is_valid_cache_name(const char* name, size_t length) {
    if (length == 0 || length > CACHE_NAME_MAX_CHARS) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (!is_cache_name_character(name[i])) {
            return false;
        }
    }
    return check_name_component(name, length) == entry_name_rule::kept;
}

// True when the bytes at record hold a record: the magic, a valid name, a build of hex digits.
// Fills the name's length.
inline bool read_cache_record(const unsigned char* record, size_t* name_length) {
    for (size_t i = 0; i < CACHE_RECORD_MAGIC_BYTES; ++i) {
        if (record[CACHE_RECORD_MAGIC_OFFSET + i] != CACHE_RECORD_MAGIC[i]) {
            return false;
        }
    }
    for (size_t i = 0; i < CACHE_BUILD_CHARS; ++i) {
        if (!is_hex_digit(static_cast<char>(record[CACHE_RECORD_BUILD_OFFSET + i]))) {
            return false;
        }
    }
    const char* name = reinterpret_cast<const char*>(record + CACHE_RECORD_NAME_OFFSET);
    size_t length = 0;
    while (length < CACHE_NAME_MAX_CHARS && name[length] != 0) {
        ++length;
    }
    for (size_t i = length; i < CACHE_NAME_MAX_CHARS; ++i) {
        if (name[i] != 0) {
            return false;
        }
    }
    *name_length = length;
    return is_valid_cache_name(name, length);
}
