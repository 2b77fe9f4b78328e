// Resource data in the layouts Windows reads: .res entries, the icon group that points at the
// icon images, and the nested version-information blocks with their 32-bit alignment.
#include "resources.h"

#include "names.h"
#include "pack_error.h"

#include <fstream>
#include <iterator>
#include <set>

namespace fs = std::filesystem;

namespace {

// Builds the bytes of a .res file in memory and derives the windres command that goes with a
// compiler. Version strings arrive one at a time through add_version_string, which checks each
// before storing it in the request; build_resource_file relies on that later, because utf16
// decodes without checks of its own. It emits an empty entry, the manifest, then the icon and the
// version information if requested, each wrapped by put_resource. The helpers append to a growing
// vector and pad by its size, so alignment counts from that vector's start.
constexpr std::uint16_t RT_ICON_ID = 3;
constexpr std::uint16_t RT_GROUP_ICON_ID = 14;
constexpr std::uint16_t RT_VERSION_ID = 16;
constexpr std::uint16_t RT_MANIFEST_ID = 24;
constexpr std::uint16_t LANGUAGE_EN_US = 0x0409;
constexpr std::uint16_t CODE_PAGE_UNICODE = 1200;
constexpr std::uint16_t MOVEABLE_PURE = 0x0030;
constexpr std::uint16_t MOVEABLE_PURE_DISCARDABLE = 0x1030;
constexpr std::uint32_t FIXED_INFO_SIGNATURE = 0xFEEF04BD;
constexpr std::uint32_t FIXED_INFO_VERSION = 0x00010000;
constexpr std::uint32_t VOS_NT_WINDOWS32 = 0x00040004;
constexpr std::uint32_t VFT_APP = 1;
constexpr std::uint32_t VS_FFI_FILEFLAGSMASK = 0x3F;

// The accepted keys; the message in add_version_string spells out the same list and has to change
// with it.
const std::set<std::string> VERSION_KEYS = {"FileDescription", "ProductName",     "CompanyName",
                                            "FileVersion",     "ProductVersion",  "LegalCopyright",
                                            "OriginalFilename"};

using bytes = std::vector<std::uint8_t>;

void put16(bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(bytes& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// Overwrites two bytes already in out, so the field must have been reserved earlier, as put_block
// does for its length.
void set16(bytes& out, std::size_t at, std::size_t value) {
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void align4(bytes& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

// Checks no bounds: callers make sure that at + 1 lies inside the data.
std::uint32_t read16(const bytes& in, std::size_t at) { return in[at] | (in[at + 1] << 8); }

std::uint32_t read32(const bytes& in, std::size_t at) {
    return read16(in, at) | (static_cast<std::uint32_t>(read16(in, at + 2)) << 16);
}

// UTF-8 to UTF-16; the values were checked to be valid UTF-8 when they were added.
std::u16string utf16(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
        // three following bytes. For E2 82 AC the lead gives 2, then 0x82, then 0x20AC.
        std::uint32_t code_point = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) code_point = (code_point << 6) | (text[i + k] & 0x3F);
        i += extra + 1;
        if (code_point >= 0x10000) {
            // Code points above 0xFFFF need a surrogate pair: 0x1F600 leaves 0xF600, which splits
            // into 0xD83D and 0xDE00.
            code_point -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code_point));
        }
    }
    return out;
}

bool is_valid_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        int extra;
        std::uint32_t minimum;
        // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and up would exceed
        // 0x10FFFF, so they fall through to the refusal. minimum is the smallest value that needs
        // this many bytes.
        if (lead < 0x80) { extra = 0; minimum = 0; }
        else if (lead >= 0xC2 && lead < 0xE0) { extra = 1; minimum = 0x80; }
        else if (lead >= 0xE0 && lead < 0xF0) { extra = 2; minimum = 0x800; }
        else if (lead >= 0xF0 && lead < 0xF5) { extra = 3; minimum = 0x10000; }
        else return false;
        // Refuses a sequence that runs past the end before the loop below indexes it: a lone 0xC3
        // has i 0 and extra 1 in a text of size 1. Single bytes are never refused here.
        if (i + extra >= text.size() + (extra == 0 ? 1 : 0) && extra > 0 && i + extra > text.size() - 1) return false;
        std::uint32_t code_point = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code_point = (code_point << 6) | (next & 0x3F);
        }
        // Catches what the lead byte alone cannot: overlong forms such as E0 80 80, values past
        // the last code point such as F4 90 80 80, and surrogates, which utf16 would otherwise
        // pass on as lone units.
        if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point < 0xE000)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

void put_text(bytes& out, const std::u16string& text) {
    for (char16_t unit : text) put16(out, unit);
    put16(out, 0);
}

// One version-information block: length, value length, type, key, value, children, each
// part starting on a 32-bit boundary. The length is patched in once the children are known.
template <typename Children>
void put_block(bytes& out, const std::u16string& key, const bytes& value, std::size_t value_length,
               std::uint16_t type, Children children) {
    // Padding added here lies before start, so it counts in the parent's length but not in this
    // block's.
    align4(out);
    const std::size_t start = out.size();
    // Holds the place of the length. For the Translation block, 6 header bytes and 24 of key make
    // 30, padding makes 32, and the 4-byte value gives a length of 36.
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(value_length));
    put16(out, type);
    put_text(out, key);
    align4(out);
    out.insert(out.end(), value.begin(), value.end());
    // Children append to the same vector, so their alignment is measured from the start of the
    // whole resource and their bytes fall inside this block's length.
    children(out);
    set16(out, start, out.size() - start);
}

void no_children(bytes&) {}

// "1.2.3" gives the four 16-bit parts 1, 2, 3, 0.
bool parse_version_number(const std::string& text, std::uint16_t parts[4]) {
    std::size_t position = 0;
    for (int part = 0; part < 4; ++part) parts[part] = 0;
    for (int part = 0; part < 4; ++part) {
        std::size_t digits = 0;
        std::uint32_t value = 0;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
            value = value * 10 + static_cast<std::uint32_t>(text[position++] - '0');
            // Stopping at five digits keeps value far from overflow, and also refuses leading
            // zeros beyond that length, as in 000001.
            if (++digits > 5 || value > 0xFFFF) return false;
        }
        // Refuses an empty part, as in "", "1..2" or "1.".
        if (digits == 0) return false;
        parts[part] = static_cast<std::uint16_t>(value);
        if (position == text.size()) return true;
        if (text[position++] != '.') return false;
    }
    // Reached when a dot follows the fourth number, as in 1.2.3.4.5. On failure, parts may already
    // hold the numbers read so far.
    return false;
}

bytes version_resource(const std::map<std::string, std::string>& strings) {
    std::uint16_t file_version[4] = {0, 0, 0, 0};
    std::uint16_t product_version[4] = {0, 0, 0, 0};
    // A missing version string leaves its four numbers at zero in the fixed block.
    if (auto found = strings.find("FileVersion"); found != strings.end()) {
        parse_version_number(found->second, file_version);
    }
    if (auto found = strings.find("ProductVersion"); found != strings.end()) {
        parse_version_number(found->second, product_version);
    }
    bytes fixed;
    put32(fixed, FIXED_INFO_SIGNATURE);
    put32(fixed, FIXED_INFO_VERSION);
    // Two parts share each 32-bit field, the earlier one in the high half: 1.2.3 gives 0x00010002
    // and then 0x00030000.
    put32(fixed, (static_cast<std::uint32_t>(file_version[0]) << 16) | file_version[1]);
    put32(fixed, (static_cast<std::uint32_t>(file_version[2]) << 16) | file_version[3]);
    put32(fixed, (static_cast<std::uint32_t>(product_version[0]) << 16) | product_version[1]);
    put32(fixed, (static_cast<std::uint32_t>(product_version[2]) << 16) | product_version[3]);
    put32(fixed, VS_FFI_FILEFLAGSMASK);
    put32(fixed, 0);  // no flags: a release build
    put32(fixed, VOS_NT_WINDOWS32);
    put32(fixed, VFT_APP);
    put32(fixed, 0);  // subtype
    put32(fixed, 0);  // date, high
    put32(fixed, 0);  // date, low

    bytes out;
    put_block(out, u"VS_VERSION_INFO", fixed, fixed.size(), 0, [&](bytes& info) {
        put_block(info, u"StringFileInfo", {}, 0, 1, [&](bytes& file_info) {
            // The key is the language and code page in hexadecimal, 0x0409 and 0x04B0 (1200). It
            // must match the Translation pair below, by which readers find this table.
            put_block(file_info, u"040904B0", {}, 0, 1, [&](bytes& table) {
                for (const auto& [key, value] : strings) {
                    const std::u16string text = utf16(value);
                    bytes encoded;
                    put_text(encoded, text);
                    // The value length of a text block counts 16-bit units with the terminating
                    // zero, not bytes; the binary blocks pass their size in bytes.
                    put_block(table, utf16(key), encoded, text.size() + 1, 1, no_children);
                }
            });
        });
        put_block(info, u"VarFileInfo", {}, 0, 1, [&](bytes& var_info) {
            bytes translation;
            put16(translation, LANGUAGE_EN_US);
            put16(translation, CODE_PAGE_UNICODE);
            put_block(var_info, u"Translation", translation, translation.size(), 0, no_children);
        });
    });
    return out;
}

// One .res entry: sizes, numeric type and name, the fixed fields, then the data.
void put_resource(bytes& out, std::uint16_t type, std::uint16_t name, std::uint16_t memory_flags,
                  std::uint16_t language, const bytes& data) {
    // The unpadded size, so that a reader can tell the data from the zeros align4 adds after it: 5
    // bytes of data are followed by 3 zeros.
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, 32);  // header size: the fixed fields with numeric type and name
    // 0xFFFF announces that a number follows instead of a text; the same holds for the name.
    put16(out, 0xFFFF);
    put16(out, type);
    put16(out, 0xFFFF);
    put16(out, name);
    put32(out, 0);  // data version
    put16(out, memory_flags);
    put16(out, language);
    put32(out, 0);  // version
    put32(out, 0);  // characteristics
    out.insert(out.end(), data.begin(), data.end());
    align4(out);
}

bytes read_file(const fs::path& path, const std::string& what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw pack_error(display_bytes(path.native()) + ": " + what + " cannot be read");
    bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw pack_error(display_bytes(path.native()) + ": " + what + " cannot be read");
    return content;
}

// An .ico file: a 6-byte header (0, type 1, count), 16-byte directory entries, image data.
// The group resource repeats each entry with a resource id in place of the file offset.
void put_icon(bytes& out, const fs::path& path) {
    const bytes icon = read_file(path, "the icon");
    const std::string shown = display_bytes(path.native());
    const auto refuse = [&](const std::string& why) { throw pack_error(shown + ": not an .ico file: " + why); };
    // The size test comes first because read16 would index past the end of a shorter file.
    if (icon.size() < 6 || read16(icon, 0) != 0 || read16(icon, 2) != 1) refuse("no icon header");
    const std::uint32_t count = read16(icon, 4);
    if (count == 0) refuse("it holds no image");
    if (icon.size() < 6 + 16 * static_cast<std::size_t>(count)) refuse("its directory is cut off");

    bytes group;
    put16(group, 0);
    put16(group, 1);
    put16(group, count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
        const std::uint32_t size = read32(icon, entry + 8);
        const std::uint32_t offset = read32(icon, entry + 12);
        // An image may not start inside the directory: with two images the lowest offset is 38.
        // Testing offset against the size first keeps the subtraction from wrapping.
        if (size == 0 || offset < 6 + 16 * count || offset > icon.size() || size > icon.size() - offset) {
            refuse("image " + std::to_string(i + 1) + " lies outside the file");
        }
        const bytes image(icon.begin() + offset, icon.begin() + offset + size);
        put_resource(out, RT_ICON_ID, static_cast<std::uint16_t>(i + 1), MOVEABLE_PURE_DISCARDABLE,
                     LANGUAGE_EN_US, image);
        // The first 12 bytes of an entry are the same in both layouts; the 4-byte offset gives way
        // to a 2-byte id, so group entries take 14 bytes. The id must equal the name given to the
        // image above.
        group.insert(group.end(), icon.begin() + entry, icon.begin() + entry + 12);
        put16(group, i + 1);
    }
    put_resource(out, RT_GROUP_ICON_ID, 1, MOVEABLE_PURE_DISCARDABLE, LANGUAGE_EN_US, group);
}

}  // namespace

void add_version_string(resource_request& request, const std::string& key_value) {
    // Splits at the first equals sign, so the value may contain others: FileDescription=a=b stores
    // "a=b".
    const std::size_t equals = key_value.find('=');
    if (equals == std::string::npos) {
        throw pack_error("--version-info " + display_bytes(key_value) + ": expected KEY=VALUE");
    }
    const std::string key = key_value.substr(0, equals);
    const std::string value = key_value.substr(equals + 1);
    const std::string shown = "--version-info " + display_bytes(key);
    if (VERSION_KEYS.count(key) == 0) {
        throw pack_error(shown + ": unknown key; known are CompanyName, FileDescription, FileVersion, "
                                 "LegalCopyright, OriginalFilename, ProductName, ProductVersion");
    }
    if (request.version_strings.count(key) != 0) throw pack_error(shown + ": given twice");
    if (!is_valid_utf8(value)) throw pack_error(shown + ": the value is not valid UTF-8");
    // unsigned char matters: with a signed char, the bytes of non-ASCII UTF-8 would be negative
    // and be taken for control characters.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7F) throw pack_error(shown + ": the value holds a control character");
    }
    // The numbers are discarded here; the text is stored as given, and version_resource parses it
    // again for the fixed block.
    std::uint16_t parts[4];
    if ((key == "FileVersion" || key == "ProductVersion") && !parse_version_number(value, parts)) {
        throw pack_error(shown + ": " + display_bytes(value) +
                         " is not a version of one to four numbers of at most 65535, like 1.2.3.4");
    }
    request.version_strings[key] = value;
}

std::vector<std::uint8_t> build_resource_file(const resource_request& request, const fs::path& manifest) {
    bytes out;
    put_resource(out, 0, 0, 0, 0, {});  // the empty entry that opens every .res file
    out[4 + 0] = 32;                    // its header size; type and name 0 in numeric form
    // Windows looks for a program's own manifest under id 1. Ids need to differ only within one
    // type, so the icon group and the version also use 1.
    put_resource(out, RT_MANIFEST_ID, 1, MOVEABLE_PURE_DISCARDABLE, LANGUAGE_EN_US,
                 read_file(manifest, "the launcher manifest"));
    if (request.icon) put_icon(out, *request.icon);
    if (!request.version_strings.empty()) {
        put_resource(out, RT_VERSION_ID, 1, MOVEABLE_PURE, LANGUAGE_EN_US, version_resource(request.version_strings));
    }
    return out;
}

std::string resource_compiler_for(const std::string& compiler) {
    // The search starts after the last slash, so a directory with gcc in its name does not match.
    const std::size_t slash = compiler.find_last_of('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t tool = compiler.find("g++", name_start);
    const std::size_t gcc = tool == std::string::npos ? compiler.find("gcc", name_start) : tool;
    if (gcc == std::string::npos) return compiler.substr(0, name_start) + "windres";
    // Keeps the directory and target prefix and drops what follows the tool:
    // /opt/bin/x86_64-w64-mingw32-g++-13 gives /opt/bin/x86_64-w64-mingw32-windres.
    return compiler.substr(0, gcc) + "windres";
}
