// What a packed launcher is, read back from its headers and resources without reading the
// whole file: its subsystem, its stack, its manifest's code page and where its payload lies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

struct launcher_facts {
    std::uint16_t subsystem = 0;
    std::uint64_t stack_reserve = 0;
    bool utf8_code_page = false;     // the manifest declares UTF-8 the active code page
    std::uint64_t payload_offset = 0;  // the payload's first byte in the file
    std::uint64_t payload_bytes = 0;
};

// Reads the facts of the launcher at path. Throws pack_error, naming shown, when the file
// cannot be read or is no launcher: not a PE32+ x86-64 image, or without a payload section
// whose length fits it. A signature after the payload is allowed.
launcher_facts read_launcher_facts(const std::filesystem::path& path, const std::string& shown);
