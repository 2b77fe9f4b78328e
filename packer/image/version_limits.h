// The length rule for version strings, checked before anything is built: the version block
// stores every size in 16 bits, and a longer value would only fail later, in a tool.
#pragma once

#include <cstddef>
#include <map>
#include <string>

// Seven values of this many UTF-16 code units, with their keys and framing, stay within the
// 65535 bytes that the block's outermost size can count.
constexpr std::size_t MAX_VERSION_STRING_UNITS = 4096;

// Throws pack_error naming the --version-info key and the rule for a value longer than
// MAX_VERSION_STRING_UNITS UTF-16 code units. The values are valid UTF-8.
void check_version_string_lengths(const std::map<std::string, std::string>& strings);
