// Where the launcher images lie and which subsystem each kind has.
#include "packer/image/launcher_kinds.h"

#include "packer/files/file_system.h"
#include "packer/files/own_executable.h"
#include "packer/image/launcher_image.h"

namespace {

// Maps a launcher kind to its image file name, its subsystem number and the directory of the
// images. Both public name functions end in one helper, which puts "-cached" before "-zstd". A
// kind other than console counts as gui.
std::string image_name(launcher_kind kind, bool cached, bool with_decoder) {
    return std::string(kind == launcher_kind::console ? "launcher-console" : "launcher-gui") +
           (cached ? "-cached" : "") + (with_decoder ? "-zstd" : "") + ".image";
}

}  // namespace

std::string launcher_image_name(launcher_kind kind, bool with_decoder) {
    return image_name(kind, false, with_decoder);
}

std::string cached_launcher_image_name(launcher_kind kind, bool with_decoder) {
    return image_name(kind, true, with_decoder);
}

std::uint16_t launcher_subsystem(launcher_kind kind) {
    return kind == launcher_kind::console ? SUBSYSTEM_WINDOWS_CONSOLE : SUBSYSTEM_WINDOWS_GUI;
}

// The ".." is folded in the text alone, without asking the file system: an executable at
// /opt/bin/packer gives /opt/lib/tarven.
std::filesystem::path default_launcher_directory(const char* argv0) {
    return usable_path((own_executable(argv0).parent_path() / ".." / "lib" / "tarven").lexically_normal());
}
