// Writing the payload: the byte format the launcher reads, as a file of its own or wrapped in
// a COFF object for the linker. File contents are streamed through one fixed buffer.
#pragma once

#include "entries.h"

#include <cstdint>
#include <filesystem>
#include <vector>

// The payload's length in bytes: header, every name, size and content, end marker.
std::uint64_t payload_bytes(const std::vector<pack_entry>& entries);

enum class payload_form { bare, coff_object };

// Writes the payload of entries to output. The object form holds it in a read-only section
// ".payload" with the symbols embedded_payload_length (a 64-bit count) and
// embedded_payload_data (its first byte). show_progress: report files and MiB on standard
// error as they go. Throws pack_error when a file cannot be read, changed size, or the
// output cannot be written.
void write_payload(const std::filesystem::path& output, const std::vector<pack_entry>& entries,
                   payload_form form, bool show_progress);
