// Forward-only reader over the attached file list: header "QJX", entries of UTF-16LE name,
// 64-bit size and bytes, ended by an empty name. Every read is bounded by the payload's length.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "payload/payload_format.h"

// The payload being read; the launcher hands in its embedded one, tests hand in crafted buffers.
extern const unsigned char* payload_data;
extern uint64_t payload_size;

// The next unread byte; set by check_payload_header, afterwards moved forward, and back to the
// first entry once by the check that precedes extraction.
extern const unsigned char* payload_cursor;

// The name of the entry being read, terminator included.
extern wchar_t entry_name[ENTRY_NAME_CHARS];

// Set by the launchers that carry the decoder: a compressed payload's header is then accepted.
extern bool compressed_payloads_accepted;
// Whether the accepted header is a compressed payload's.
extern bool payload_compressed;

// Selects the payload that the next check_payload_header starts on.
void use_payload(const unsigned char* data, uint64_t size);

// Takes the three header bytes; returns only when they read "QJX", or "QJZ" where compressed
// payloads are accepted.
void check_payload_header();

// Reads the next name into entry_name; false at the end marker.
bool read_entry_name();

// Reads the size that follows the name just read.
uint64_t read_entry_size();

// Copies the next `count` content bytes to the destination.
void read_payload_bytes(unsigned char* destination, uint64_t count);

// Takes the next `count` content bytes in place: returns where they lie in the payload and
// moves past them. Ends the process, as every read does, unless they lie before the end.
const unsigned char* take_payload_bytes(uint64_t count);

// Moves past the next `count` content bytes without reading them.
void skip_payload_bytes(uint64_t count);

// Puts the cursor back on the first entry's name, just after the header.
void return_to_first_entry();
