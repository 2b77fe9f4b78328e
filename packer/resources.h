// The launcher's own resources when the user gives an icon or version strings: the manifest,
// the icon group and the version block, written as a .res file for the resource compiler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What the user asked for; an empty request keeps the prebuilt manifest object.
struct resource_request {
    std::optional<std::filesystem::path> icon;
    std::map<std::string, std::string> version_strings;  // key -> UTF-8 value, keys checked
    bool empty() const { return !icon && version_strings.empty(); }
};

// Adds one "--version-info KEY=VALUE" to the request. Throws pack_error for an unknown key, a
// missing '=', a repeated key, control characters, or a FileVersion or ProductVersion that is
// not one to four dot-separated numbers of at most 65535.
void add_version_string(resource_request& request, const std::string& key_value);

// The bytes of a .res file holding the manifest, the icon and the version block. Throws
// pack_error when the icon is not a well-formed .ico file or cannot be read.
std::vector<std::uint8_t> build_resource_file(const resource_request& request,
                                              const std::filesystem::path& manifest);

// The resource compiler that belongs to a mingw-w64 compiler: its prefix with "windres"
// ("x86_64-w64-mingw32-g++-posix" gives "x86_64-w64-mingw32-windres").
std::string resource_compiler_for(const std::string& compiler);
