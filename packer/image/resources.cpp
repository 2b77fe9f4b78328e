// Resource data in the layouts Windows reads: the manifest and its UTF-8 variant, the icon
// group that points at the icon images, and the nested version-information blocks with their
// 32-bit alignment.
#include "packer/image/resources.h"

#include "packer/files/file_system.h"
#include "packer/files/little_endian.h"
#include "packer/files/pack_error.h"
#include "packer/files/utf8.h"

#include <fstream>
#include <iterator>
#include <set>

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t RT_ICON_ID = 3;
constexpr std::uint16_t RT_GROUP_ICON_ID = 14;
constexpr std::uint16_t RT_VERSION_ID = 16;
constexpr std::uint16_t RT_MANIFEST_ID = 24;
constexpr std::uint16_t CREATEPROCESS_MANIFEST_ID = 1;
constexpr std::uint16_t LANGUAGE_EN_US = 0x0409;
constexpr std::uint16_t CODE_PAGE_UNICODE = 1200;
constexpr std::uint32_t FIXED_INFO_SIGNATURE = 0xFEEF04BD;
constexpr std::uint32_t FIXED_INFO_VERSION = 0x00010000;
constexpr std::uint32_t VOS_NT_WINDOWS32 = 0x00040004;
constexpr std::uint32_t VFT_APP = 1;
constexpr std::uint32_t VS_FFI_FILEFLAGSMASK = 0x3F;

const std::set<std::string> VERSION_KEYS = {"FileDescription", "ProductName",     "CompanyName",
                                            "FileVersion",     "ProductVersion",  "LegalCopyright",
                                            "OriginalFilename"};

using bytes = byte_buffer;

// The element that makes UTF-8 a process's ANSI and OEM code page, indented as its siblings.
const char WINDOWS_SETTINGS_END[] = "</windowsSettings>";
const char ACTIVE_CODE_PAGE_LINE[] =
    "      <activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>\n";

void align4(bytes& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

// The values were checked to be valid UTF-8 when they were added.
std::u16string utf16(const std::string& text) {
    std::u16string out;
    utf8_to_utf16(text, out);
    return out;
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
    align4(out);
    const std::size_t start = out.size();
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(value_length));
    put16(out, type);
    put_text(out, key);
    align4(out);
    out.insert(out.end(), value.begin(), value.end());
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
            if (++digits > 5 || value > 0xFFFF) return false;
        }
        if (digits == 0) return false;
        parts[part] = static_cast<std::uint16_t>(value);
        if (position == text.size()) return true;
        if (text[position++] != '.') return false;
    }
    return false;
}

bytes version_resource(const std::map<std::string, std::string>& strings) {
    std::uint16_t file_version[4] = {0, 0, 0, 0};
    std::uint16_t product_version[4] = {0, 0, 0, 0};
    if (auto found = strings.find("FileVersion"); found != strings.end()) {
        parse_version_number(found->second, file_version);
    }
    if (auto found = strings.find("ProductVersion"); found != strings.end()) {
        parse_version_number(found->second, product_version);
    }
    bytes fixed;
    put32(fixed, FIXED_INFO_SIGNATURE);
    put32(fixed, FIXED_INFO_VERSION);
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
            put_block(file_info, u"040904B0", {}, 0, 1, [&](bytes& table) {
                for (const auto& [key, value] : strings) {
                    const std::u16string text = utf16(value);
                    bytes encoded;
                    put_text(encoded, text);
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

bytes read_file(const fs::path& path, const std::string& what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw pack_error(shown(path) + ": " + what + " cannot be read");
    bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw pack_error(shown(path) + ": " + what + " cannot be read");
    return content;
}

// An .ico file: a 6-byte header (0, type 1, count), 16-byte directory entries, image data.
// The group resource repeats each entry with a resource id in place of the file offset.
void add_icon(std::vector<resource>& out, const fs::path& path) {
    const bytes icon = read_file(path, "the icon");
    const std::string shown_icon = shown(path);
    const auto refuse = [&](const std::string& why) { throw pack_error(shown_icon + ": not an .ico file: " + why); };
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
        if (size == 0 || offset < 6 + 16 * count || offset > icon.size() || size > icon.size() - offset) {
            refuse("image " + std::to_string(i + 1) + " lies outside the file");
        }
        const bytes image(icon.begin() + offset, icon.begin() + offset + size);
        out.push_back({RT_ICON_ID, static_cast<std::uint16_t>(i + 1), LANGUAGE_EN_US, image});
        group.insert(group.end(), icon.begin() + entry, icon.begin() + entry + 12);
        put16(group, i + 1);
    }
    out.push_back({RT_GROUP_ICON_ID, 1, LANGUAGE_EN_US, group});
}

}  // namespace

void add_version_string(resource_request& request, const std::string& key_value) {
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
    std::u16string checked;
    if (!utf8_to_utf16(value, checked)) throw pack_error(shown + ": the value is not valid UTF-8");
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7F) throw pack_error(shown + ": the value holds a control character");
    }
    std::uint16_t parts[4];
    if ((key == "FileVersion" || key == "ProductVersion") && !parse_version_number(value, parts)) {
        throw pack_error(shown + ": " + display_bytes(value) +
                         " is not a version of one to four numbers of at most 65535, like 1.2.3.4");
    }
    request.version_strings[key] = value;
}

std::string utf8_code_page_manifest(const std::string& manifest) {
    const std::size_t settings_end = manifest.find(WINDOWS_SETTINGS_END);
    if (settings_end == std::string::npos) {
        throw pack_error("the launcher manifest has no " + std::string(WINDOWS_SETTINGS_END) + " to extend");
    }
    const std::size_t line_start = manifest.rfind('\n', settings_end) + 1;
    return manifest.substr(0, line_start) + ACTIVE_CODE_PAGE_LINE + manifest.substr(line_start);
}

std::vector<resource> launcher_resources(const resource_request& request, const std::string& manifest) {
    std::vector<resource> out;
    const std::string text = request.utf8_code_page ? utf8_code_page_manifest(manifest) : manifest;
    out.push_back({RT_MANIFEST_ID, CREATEPROCESS_MANIFEST_ID, LANGUAGE_EN_US, bytes(text.begin(), text.end())});
    if (request.icon) add_icon(out, *request.icon);
    if (!request.version_strings.empty()) {
        out.push_back({RT_VERSION_ID, 1, LANGUAGE_EN_US, version_resource(request.version_strings)});
    }
    return out;
}
