// The payload's byte format, shared by the launcher's reader and the packer's writer: the
// header "QJX", then entries of UTF-16LE name, 64-bit little-endian size and bytes, ended by
// an empty name. Free of Windows headers, so that the native packer builds it too.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr unsigned char PAYLOAD_HEADER[] = {'Q', 'J', 'X'};
constexpr size_t PAYLOAD_HEADER_BYTES = sizeof PAYLOAD_HEADER;

// A name is UTF-16LE code units ended by a zero unit; the end marker is a name of no units.
constexpr size_t NAME_CODE_UNIT_BYTES = 2;
constexpr size_t END_MARKER_BYTES = NAME_CODE_UNIT_BYTES;

// The size field that follows each name: unsigned, little-endian.
constexpr size_t ENTRY_SIZE_FIELD_BYTES = 8;

// The launcher's name buffer, terminator included, and so the longest name a payload holds.
constexpr size_t ENTRY_NAME_CHARS = 1024;
constexpr size_t MAX_ENTRY_NAME_UNITS = ENTRY_NAME_CHARS - 1;
