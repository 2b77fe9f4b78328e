// Counting a version string's UTF-16 code units from its UTF-8 bytes.
#include "packer/image/version_limits.h"

#include "packer/files/pack_error.h"

namespace {

// Counts the bytes that start a character and passes over continuation bytes (10xxxxxx), so
// nothing is decoded. Characters of one, two, three and four bytes, 10 bytes in all, give 1 + 1 +
// 1 + 2 = 5 units. An empty string gives 0.
std::size_t utf16_units(const std::string& utf8) {
    std::size_t units = 0;
    for (const char c : utf8) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;  // four bytes: a surrogate pair
    }
    return units;
}

}  // namespace

// A value of exactly the maximum passes. The map is walked in key order, so when several values
// are too long the error names the first key in that order.
void check_version_string_lengths(const std::map<std::string, std::string>& strings) {
    for (const auto& [key, value] : strings) {
        const std::size_t units = utf16_units(value);
        if (units > MAX_VERSION_STRING_UNITS) {
            throw pack_error("--version-info " + key + ": the value is " + std::to_string(units) +
                             " UTF-16 code units long; a version string holds at most " +
                             std::to_string(MAX_VERSION_STRING_UNITS));
        }
    }
}
