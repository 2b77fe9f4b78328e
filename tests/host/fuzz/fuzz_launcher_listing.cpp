// libFuzzer target: any bytes read back as a launcher, as tarven-pack --list reads one: its
// facts, then the payload's names and sizes; a refusal is a pack_error naming the file. The
// reader takes a file, so each input is written to one of the target's own first.
#include "packer/files/pack_error.h"
#include "packer/image/launcher_facts.h"
#include "packer/payload/payload_listing.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("tarven-fuzz-listing-" + std::to_string(getpid()) + ".exe");
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr || std::fwrite(data, 1, size, out) != size || std::fclose(out) != 0) std::abort();
    try {
        const launcher_facts facts = read_launcher_facts(file, "fuzzed");
        if (facts.payload_offset > size || facts.payload_bytes > size - facts.payload_offset) std::abort();
        const std::vector<listed_entry> entries = list_payload(file, facts.payload_offset, facts.payload_bytes, "fuzzed");
        std::uint64_t total = 0;
        for (const listed_entry& entry : entries) {
            if (entry.name.empty() || entry.size > facts.payload_bytes - total) std::abort();
            total += entry.size;
        }
    } catch (const pack_error& refused) {
        if (std::string(refused.what()).rfind("fuzzed: ", 0) != 0) std::abort();
    }
    return 0;
}
