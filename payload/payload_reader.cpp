// The payload reader: the payload's bounds, the forward-only cursor and the entry name buffer.
// Fields are assembled byte by byte, so they are read at any offset without aligned loads.
#include "payload/payload_reader.h"

#include <string.h>

#include "payload/compressed_format.h"
#include "support/bounded_string.h"
#include "support/fatal.h"

namespace {

bool header_is(const unsigned char* bytes, const unsigned char* header) {
    for (uint64_t i = 0; i < PAYLOAD_HEADER_BYTES; ++i) {
        if (bytes[i] != header[i]) {
            return false;
        }
    }
    return true;
}

uint64_t unread_bytes() {
    return payload_size - static_cast<uint64_t>(payload_cursor - payload_data);
}

// Ends the process unless `count` more bytes lie before the payload's end.
void require_unread_bytes(uint64_t count) {
    if (count > unread_bytes()) {
        fatal_error(MESSAGE_PAYLOAD_DAMAGED);
    }
}

wchar_t read_code_unit() {
    require_unread_bytes(NAME_CODE_UNIT_BYTES);
    const wchar_t code_unit = static_cast<wchar_t>(payload_cursor[0] | (payload_cursor[1] << 8));
    payload_cursor += NAME_CODE_UNIT_BYTES;
    return code_unit;
}

}  // namespace

const unsigned char* payload_data = nullptr;
uint64_t payload_size = 0;
const unsigned char* payload_cursor = nullptr;
wchar_t entry_name[ENTRY_NAME_CHARS];
bool compressed_payloads_accepted = false;
bool payload_compressed = false;

void use_payload(const unsigned char* data, uint64_t size) {
    payload_data = data;
    payload_size = size;
    payload_cursor = data;
}

// A payload too short to hold the header has no header either.
void check_payload_header() {
    payload_cursor = payload_data;
    if (payload_size < PAYLOAD_HEADER_BYTES) {
        fatal_error(MESSAGE_HEADER_NOT_FOUND);
    }
    static_assert(COMPRESSED_PAYLOAD_HEADER_BYTES == PAYLOAD_HEADER_BYTES, "one header length");
    payload_compressed = compressed_payloads_accepted && header_is(payload_cursor, COMPRESSED_PAYLOAD_HEADER);
    if (!payload_compressed && !header_is(payload_cursor, PAYLOAD_HEADER)) {
        fatal_error(MESSAGE_HEADER_NOT_FOUND);
    }
    payload_cursor += PAYLOAD_HEADER_BYTES;
}

// Code units are taken as they are, without a check of their UTF-16 validity. A name of more
// than ENTRY_NAME_CHARS - 1 units aborts in the bounded append; one without its terminator
// before the payload's end is damage.
bool read_entry_name() {
    entry_name[0] = 0;
    for (wchar_t code_unit = read_code_unit(); code_unit != 0; code_unit = read_code_unit()) {
        append_wide_char_bounded(entry_name, code_unit, ENTRY_NAME_CHARS);
    }
    return entry_name[0] != 0;
}

uint64_t read_entry_size() {
    require_unread_bytes(ENTRY_SIZE_FIELD_BYTES);
    uint64_t size = 0;
    for (uint64_t i = ENTRY_SIZE_FIELD_BYTES; i > 0; --i) {
        size = (size << 8) | payload_cursor[i - 1];
    }
    payload_cursor += ENTRY_SIZE_FIELD_BYTES;
    return size;
}

void read_payload_bytes(unsigned char* destination, uint64_t count) {
    memcpy(destination, take_payload_bytes(count), count);
}

const unsigned char* take_payload_bytes(uint64_t count) {
    require_unread_bytes(count);
    const unsigned char* bytes = payload_cursor;
    payload_cursor += count;
    return bytes;
}

void skip_payload_bytes(uint64_t count) {
    require_unread_bytes(count);
    payload_cursor += count;
}

void return_to_first_entry() {
    payload_cursor = payload_data + PAYLOAD_HEADER_BYTES;
}
