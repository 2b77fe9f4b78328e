// The running packer's own file, from the system: /proc/self/exe on Linux, the module path on
// Windows; argv[0] serves where neither answers.
#pragma once

#include <filesystem>

std::filesystem::path own_executable(const char* argv0);
