// The launcher's resources: the manifest (with UTF-8 as the active code page when asked), the
// icon group with its images and the version block, as data that the resource section holds.
#pragma once

#include "packer/files/little_endian.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// One resource with numeric type, name and language.
struct resource {
    std::uint16_t type;
    std::uint16_t name;
    std::uint16_t language;
    byte_buffer data;
};

// What the user asked for beside the manifest.
struct resource_request {
    std::optional<std::filesystem::path> icon;
    std::map<std::string, std::string> version_strings;  // key -> UTF-8 value, keys checked
    bool utf8_code_page = false;
};

// Adds one "--version-info KEY=VALUE" to the request. Throws pack_error for an unknown key, a
// missing '=', a repeated key, control characters, or a FileVersion or ProductVersion that is
// not one to four dot-separated numbers of at most 65535.
void add_version_string(resource_request& request, const std::string& key_value);

// manifest with the element that declares UTF-8 the active code page, inside its
// windowsSettings. Throws pack_error when the manifest has no windowsSettings.
std::string utf8_code_page_manifest(const std::string& manifest);

// The manifest, the icon's images and group, and the version block, in that order. Throws
// pack_error when the icon is larger than room_bytes, cannot be read or is not a well-formed
// .ico file.
std::vector<resource> launcher_resources(const resource_request& request, const std::string& manifest,
                                         std::uint64_t room_bytes = UINT64_MAX);

// The icon images and the icon group of an .ico file's bytes. Throws pack_error, naming
// shown_icon, when the header, the directory or an image is damaged, or two images overlap.
std::vector<resource> icon_resources(const byte_buffer& icon, const std::string& shown_icon);
