// The launcher images that the packer carries, one per kind, in lib/tarven beside its bin/,
// and the manifest that every launcher gets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

enum class launcher_kind { gui, console };

// The image file of a kind: "launcher-gui.image" or "launcher-console.image"; with the
// decoder of compressed payloads "launcher-gui-zstd.image" or "launcher-console-zstd.image".
std::string launcher_image_name(launcher_kind kind, bool with_decoder = false);

// The image file of a cached launcher of a kind: "launcher-gui-cached.image" or
// "launcher-console-cached.image"; with the decoder "launcher-gui-cached-zstd.image" or
// "launcher-console-cached-zstd.image".
std::string cached_launcher_image_name(launcher_kind kind, bool with_decoder = false);

// The subsystem field of a kind.
std::uint16_t launcher_subsystem(launcher_kind kind);

// The directory of images that belongs to the running packer: <its directory>/../lib/tarven,
// both in the build tree (bin/, lib/tarven/) and in an installed prefix.
std::filesystem::path default_launcher_directory(const char* argv0);

// The launcher's application manifest, as the build read it from resources/tarven.manifest.
extern const char LAUNCHER_MANIFEST[];
