// The cached launcher's packing: the name rules applied, and the payload streamed through a
// SHA-256 on its way so that its record can follow it.
#include "packer/payload/cached_payload.h"

#include "cache/cache_record.h"
#include "packer/files/file_system.h"
#include "packer/files/pack_error.h"
#include "packer/payload/names.h"
#include "packer/payload/sha256.h"

#include <array>
#include <cstring>
#include <fstream>

namespace {

// Passes every byte on and sums it.
class digesting_sink : public byte_sink {
public:
    explicit digesting_sink(byte_sink& out) : out_(out) {}
    void write(const void* data, std::size_t count) override {
        digest_.add(data, count);
        out_.write(data, count);
    }
    std::array<std::uint8_t, 32> finish() { return digest_.finish(); }

private:
    // Held by reference, so the wrapped sink has to outlive this object; write_cached_payload
    // builds it on its own stack around a sink its caller owns.
    byte_sink& out_;
    sha256 digest_;
};

}  // namespace

std::uint64_t cache_record_bytes() { return CACHE_RECORD_BYTES; }

std::string cache_name_for(const std::string& given, const std::filesystem::path& output,
                           const std::string& shown_output) {
    // The fallback goes through the same check as a given name: an output "my.tool.exe" yields
    // "my.tool", and a base name that breaks the rules stops the packing until --cache=NAME
    // supplies another.
    const std::string name = given.empty() ? utf8_of(output.stem()) : given;
    if (!is_valid_cache_name(name.data(), name.size())) {
        throw pack_error(shown_output + ": the cache name " + display_bytes(name) +
                         " is not 1 to 64 letters, digits, '.', '_' and '-' that Windows takes as a plain "
                         "file name; give one with --cache=NAME");
    }
    return name;
}

void write_cached_payload(byte_sink& out, const std::string& name, const std::function<void(byte_sink&)>& write_payload) {
    digesting_sink digesting(out);
    write_payload(digesting);
    // The digest may be taken only once write_payload has returned, since bytes written later
    // would not be in it.
    const std::array<std::uint8_t, 32> digest = digesting.finish();
    // Zeroed first, so bytes that no field fills, such as those behind a short name, do not vary
    // between runs.
    std::array<std::uint8_t, CACHE_RECORD_BYTES> record{};
    const char hex[] = "0123456789abcdef";
    // One digest byte gives two characters, high half first: 0xa7 at i = 0 puts 'a' at the build
    // offset and '7' right after it.
    for (std::size_t i = 0; i < CACHE_BUILD_CHARS / 2; ++i) {
        record[CACHE_RECORD_BUILD_OFFSET + 2 * i] = static_cast<std::uint8_t>(hex[digest[i] >> 4]);
        record[CACHE_RECORD_BUILD_OFFSET + 2 * i + 1] = static_cast<std::uint8_t>(hex[digest[i] & 0xf]);
    }
    // The length is taken from name as it is, so name has to be one that cache_name_for has
    // accepted.
    std::memcpy(record.data() + CACHE_RECORD_NAME_OFFSET, name.data(), name.size());
    std::memcpy(record.data() + CACHE_RECORD_MAGIC_OFFSET, CACHE_RECORD_MAGIC, CACHE_RECORD_MAGIC_BYTES);
    // Goes to out and not through the digesting sink: the build sums the payload alone and cannot
    // cover the record that carries it.
    out.write(record.data(), record.size());
}

std::optional<cache_identity> read_cache_identity(const std::filesystem::path& file, std::uint64_t content_offset,
                                                  std::uint64_t content_bytes) {
    // Keeps the subtraction below from reaching back before the start of the content.
    if (content_bytes < CACHE_RECORD_BYTES) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::array<char, CACHE_RECORD_BYTES> record{};
    in.seekg(static_cast<std::streamoff>(content_offset + content_bytes - CACHE_RECORD_BYTES));
    // A file that did not open or a seek that failed leaves the stream in a failed state, so this
    // one test covers opening, seeking and reading.
    if (!in.read(record.data(), record.size())) return std::nullopt;
    std::size_t name_length = 0;
    if (!read_cache_record(reinterpret_cast<const unsigned char*>(record.data()), &name_length)) return std::nullopt;
    return cache_identity{std::string(record.data() + CACHE_RECORD_NAME_OFFSET, name_length),
                          std::string(record.data() + CACHE_RECORD_BUILD_OFFSET, CACHE_BUILD_CHARS)};
}

std::string cache_mode_text(const std::optional<cache_identity>& cache) {
    return cache ? "cached (--cache), cache " + cache->name + ", build " + cache->build : "per-run";
}
