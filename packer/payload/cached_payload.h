// Packing for cached runs (--cache[=NAME]): the cache's name, and the record after the payload
// that names the cache and the build.
#pragma once

#include "packer/files/byte_sink.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

// The bytes the record adds after the payload.
std::uint64_t cache_record_bytes();

// The name the cache gets: the one given, or else the output's base name ("tool" for
// "tool.exe"). Throws pack_error when it breaks the name rules, naming shown_output.
std::string cache_name_for(const std::string& given, const std::filesystem::path& output,
                           const std::string& shown_output);

// Writes what write_payload writes into out, then the record with the name and the build, the
// first 128 bits of the SHA-256 of those payload bytes in hexadecimal.
void write_cached_payload(byte_sink& out, const std::string& name, const std::function<void(byte_sink&)>& write_payload);

// What --list says of a launcher's mode, from its payload section's content (the payload and
// what follows it): "mode: cached, cache NAME, build BUILD" when the content ends in a cache
// record, else "mode: per-run".
std::string launcher_mode_line(const std::string& payload_section_content);
