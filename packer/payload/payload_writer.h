// Writing the payload: the byte format the launcher reads, streamed through one fixed buffer.
#pragma once

#include "packer/files/byte_sink.h"
#include "packer/payload/entries.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

// The payload's length in bytes: header, every name, size and content, end marker.
std::uint64_t payload_bytes(const std::vector<pack_entry>& entries);

// Writes the payload of entries, payload_bytes(entries) bytes, to output. show_progress: report
// files and MiB on standard error as they go. Throws pack_error when a file cannot be read,
// changed size, or the output cannot be written.
void write_payload(byte_sink& output, const std::vector<pack_entry>& entries, bool show_progress);

// The same into the file output.
void write_payload(const std::filesystem::path& output, const std::vector<pack_entry>& entries, bool show_progress);

// Writes the file output with what write puts into the sink it is handed. Throws pack_error.
void write_payload_file(const std::filesystem::path& output, const std::function<void(byte_sink&)>& write);
