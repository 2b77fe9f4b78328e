// Making the executable: the launcher library's directory and the cross compiler's link of
// that library with a payload object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The library directory that belongs to the running packer: <its directory>/../lib/tarven,
// both in the build tree (bin/, lib/tarven/) and in an installed prefix.
std::filesystem::path default_launcher_library(const char* argv0);

// Throws pack_error when directory lacks a file that the link needs.
void check_launcher_library(const std::filesystem::path& directory);

// Links output from payload_object and the launcher library with compiler, and with
// resource_object in place of the library's manifest object when one is given. The linker's
// messages go to standard error as they come; a failed link throws pack_error that names
// shown_output.
void link_launcher(const std::string& compiler, const std::filesystem::path& library,
                   const std::filesystem::path& payload_object, const std::filesystem::path& output,
                   const std::string& shown_output,
                   const std::optional<std::filesystem::path>& resource_object = std::nullopt);

// Runs command[0] (the named tool) with the arguments, its messages going to standard error as
// they come. Throws pack_error: with hint when it cannot start, starting with failure when it
// does not exit with 0.
void run_tool(const std::vector<std::string>& command, const std::string& tool, const std::string& failure,
              const std::string& hint);
