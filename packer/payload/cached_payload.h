// Packing for cached runs (--cache[=NAME]): the cache's name, and the record after the payload
// that names the cache and the build.
#pragma once

#include "packer/files/byte_sink.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// The cache a launcher runs from, as its record names it.
struct cache_identity {
    std::string name;
    std::string build;
};

// The cache record that ends the payload section content of content_bytes at content_offset
// in file, or nothing: a per-run launcher, or a file that cannot be read there.
std::optional<cache_identity> read_cache_identity(const std::filesystem::path& file, std::uint64_t content_offset,
                                                  std::uint64_t content_bytes);

// What --list says of the mode: "cached (--cache), cache NAME, build BUILD" or "per-run".
std::string cache_mode_text(const std::optional<cache_identity>& cache);
