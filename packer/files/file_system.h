// The packer's file names as UTF-8, the same on every system it runs on: the command line's
// texts become paths through here, paths become message texts through here, and files are
// opened through here (wide names on Windows, where narrow ones are the ANSI code page).
#pragma once

#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The path that a UTF-8 text names, in a form that every file call accepts (usable_path).
std::filesystem::path path_from_utf8(const std::string& text);

// path itself; on Windows, where it is too long for the C runtime's file calls (which stop at
// MAX_PATH), its full form with the extended-length prefix.
std::filesystem::path usable_path(const std::filesystem::path& path);

// A path's name as UTF-8 bytes, for messages and payload names; without an extended-length
// prefix, so that a message shows the path as it was given.
std::string utf8_of(const std::filesystem::path& path);

// Bytes of a path for messages: valid UTF-8 kept, other bytes and controls escaped.
std::string display_bytes(const std::string& bytes);

// A path as every message shows it: display_bytes of its utf8_of.
std::string shown(const std::filesystem::path& path);

// What tells one directory from another, however it is reached: its canonical path on POSIX
// systems; on Windows its volume and file index (canonical paths there do not take the
// extended-length prefix, and unsettle directory listings after them under Wine).
std::string directory_identity(const std::filesystem::path& path, std::error_code& error);

// The paths of everything in directory but "." and "..", in the order the system lists them.
// On Windows listed with the system's own calls, since the runtime's listing stops at MAX_PATH.
std::vector<std::filesystem::path> directory_children(const std::filesystem::path& directory,
                                                      std::error_code& error);

// The bytes of the file at path; nullopt when it cannot be read.
std::optional<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// Moves file to offset, which may lie beyond 2 GiB on every system; false when it cannot.
bool seek_file(std::FILE* file, std::uint64_t offset);

// std::fopen for a path of any characters.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Standard output and error take the packer's bytes as they are: on Windows, no line end
// becomes CR LF, so that both packers write the same messages.
void use_binary_standard_streams();

// The program's arguments as UTF-8, argv[0] included: on Windows read from the wide command
// line, elsewhere argv as it is.
std::vector<std::string> utf8_arguments(int argc, char** argv);
