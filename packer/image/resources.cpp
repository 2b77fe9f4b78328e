// Resource data in the layouts Windows reads: the manifest and its UTF-8 variant, the icon
// group that points at the icon images, and the nested version-information blocks with their
// 32-bit alignment.
#include "packer/image/resources.h"

#include "packer/files/file_system.h"
#include "packer/files/little_endian.h"
#include "packer/files/pack_error.h"
#include "packer/files/utf8.h"

#include <algorithm>
#include <set>
#include <utility>

namespace fs = std::filesystem;

namespace {

// Turns the user's request into a list of typed resources. Version strings are checked in full as
// they are added to the request, so the code that later builds the version block can ignore the
// results of parsing and conversion. An icon file is bounded by the room for resources before it
// is read, then its directory is validated before any image is copied out. The manifest comes
// first in the result and is there even when nothing was asked for.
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

// Matched exactly, case included. The message for an unknown key in add_version_string spells out
// the same seven names, so the two change together.
const std::set<std::string> VERSION_KEYS = {"FileDescription", "ProductName",     "CompanyName",
                                            "FileVersion",     "ProductVersion",  "LegalCopyright",
                                            "OriginalFilename"};

using bytes = byte_buffer;

// The element that makes UTF-8 a process's ANSI and OEM code page, indented as its siblings.
const char WINDOWS_SETTINGS_END[] = "</windowsSettings>";
const char ACTIVE_CODE_PAGE_LINE[] =
    "      <activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>\n";

// Aligns relative to the start of the buffer. This is right for nested blocks because they are all
// written into one buffer, which begins with the outermost block.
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
    // This padding comes before the block's start, so it counts towards the parent's length and
    // not towards this block's own.
    align4(out);
    const std::size_t start = out.size();
    put16(out, 0);
    // The unit depends on the type: callers pass bytes for binary values (type 0) and UTF-16
    // units, terminator included, for text (type 1).
    put16(out, static_cast<std::uint32_t>(value_length));
    put16(out, type);
    put_text(out, key);
    align4(out);
    out.insert(out.end(), value.begin(), value.end());
    children(out);
    // Taken before any padding that a following sibling adds, so the length ends with the last
    // byte of the value or of the last child.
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
            // The limit on digits also refuses leading zeros beyond five places: "00001" passes
            // and "000001" does not. Stopping here keeps value far below 32-bit overflow.
            if (++digits > 5 || value > 0xFFFF) return false;
        }
        // Refuses an empty part, as in "", "1..2" or "1.".
        if (digits == 0) return false;
        parts[part] = static_cast<std::uint16_t>(value);
        // Success is possible only right after a number, when the text is used up; parts not
        // reached keep their 0.
        if (position == text.size()) return true;
        if (text[position++] != '.') return false;
    }
    // Reached when a dot follows the fourth number, as in "1.2.3.4." or "1.2.3.4.5". The parts are
    // filled by then, so a caller must go by the result.
    return false;
}

bytes version_resource(const std::map<std::string, std::string>& strings) {
    std::uint16_t file_version[4] = {0, 0, 0, 0};
    std::uint16_t product_version[4] = {0, 0, 0, 0};
    // The result is not looked at, since add_version_string lets only well-formed versions into
    // the request. Without the key the version stays 0.0.0.0.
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
    // The fixed part is 13 fields of 4 bytes, so the value length is 52.
    put_block(out, u"VS_VERSION_INFO", fixed, fixed.size(), 0, [&](bytes& info) {
        put_block(info, u"StringFileInfo", {}, 0, 1, [&](bytes& file_info) {
            // The table's name is the language and the code page in hexadecimal: 0409, then 04B0,
            // which is 1200. It has to agree with the Translation value below, by which readers
            // find the table.
            put_block(file_info, u"040904B0", {}, 0, 1, [&](bytes& table) {
                for (const auto& [key, value] : strings) {
                    const std::u16string text = utf16(value);
                    bytes encoded;
                    put_text(encoded, text);
                    // The length counts the terminator that put_text added: "abc" has the length
                    // 4, though it takes 8 bytes.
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

// An .ico file: a 6-byte header (0, type 1, count), 16-byte directory entries, image data.
constexpr std::size_t ICON_HEADER_BYTES = 6;
constexpr std::size_t ICON_ENTRY_BYTES = 16;
constexpr std::size_t ICON_ENTRY_SIZE = 8;
constexpr std::size_t ICON_ENTRY_OFFSET = 12;
// That is everything up to the 4-byte file offset. With the 2-byte id put in its place, a group
// entry takes 14 bytes where the file's takes 16.
constexpr std::size_t GROUP_ENTRY_KEPT_BYTES = 12;  // what the group repeats of a directory entry

std::string number(std::uint64_t value) { return std::to_string(value); }

// The icon file at path, when it is no larger than room_bytes.
bytes read_icon_file(const fs::path& path, std::uint64_t room_bytes) {
    std::error_code error;
    // Asking for the size first means that a file that cannot fit is refused without being loaded.
    // A failure here does not throw; it ends in the "cannot be read" error below.
    const std::uint64_t size = fs::file_size(path, error);
    if (!error && size > room_bytes) {
        throw pack_error(shown(path) + ": the icon takes " + number(size) + " bytes, more than the " +
                         number(room_bytes) + " bytes that the launcher image holds for resources");
    }
    std::optional<bytes> icon = error ? std::nullopt : read_whole_file(path);
    if (!icon) throw pack_error(shown(path) + ": the icon cannot be read");
    return std::move(*icon);
}

}  // namespace

std::vector<resource> icon_resources(const byte_buffer& icon, const std::string& shown_icon) {
    // Always throws, so the code after each check can rely on what was checked.
    const auto refuse = [&](const std::string& why) { throw pack_error(shown_icon + ": not an .ico file: " + why); };
    if (icon.size() < ICON_HEADER_BYTES || read16(icon, 0) != 0 || read16(icon, 2) != 1) refuse("no icon header");
    const std::uint32_t count = read16(icon, 4);
    if (count == 0) refuse("it holds no image");
    // Two images give 6 + 2 * 16 = 38, the lowest offset at which image data may start.
    const std::uint64_t directory_end = ICON_HEADER_BYTES + ICON_ENTRY_BYTES * std::uint64_t(count);
    if (icon.size() < directory_end) {
        refuse("its directory is cut off (" + number(count) + " entries end at offset " + number(directory_end) +
               ", the file at " + number(icon.size()) + ")");
    }
    // The directory read once; each image lies in the file after the directory.
    struct icon_image {
        std::uint32_t number;  // from 1, in directory order
        std::size_t entry;     // where its directory entry starts
        std::uint64_t offset, bytes;
    };
    std::vector<icon_image> images;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = ICON_HEADER_BYTES + ICON_ENTRY_BYTES * std::size_t(i);
        const icon_image image{i + 1, entry, read32(icon, entry + ICON_ENTRY_OFFSET), read32(icon, entry + ICON_ENTRY_SIZE)};
        // The offset is compared with the file size before the subtraction, which would otherwise
        // wrap around. An image may end exactly at the end of the file.
        if (image.bytes == 0 || image.offset < directory_end || image.offset > icon.size() ||
            image.bytes > icon.size() - image.offset) {
            refuse("image " + number(image.number) + " lies outside the file (" + number(image.bytes) +
                   " bytes at offset " + number(image.offset) + "; the directory ends at " + number(directory_end) +
                   ", the file at " + number(icon.size()) + ")");
        }
        images.push_back(image);
    }
    // No two images share a byte, so that all of them together are never larger than the file.
    std::vector<const icon_image*> by_offset;
    // The pointers stay valid because images no longer grows from here on.
    for (const icon_image& image : images) by_offset.push_back(&image);
    std::sort(by_offset.begin(), by_offset.end(), [](const icon_image* a, const icon_image* b) {
        // Equal offsets are ordered by number, so the same file gives the same message each time.
        return a->offset != b->offset ? a->offset < b->offset : a->number < b->number;
    });
    // Comparing neighbours is enough: once sorted, if each image ends before the next one starts,
    // no two can overlap. With 100 bytes at offset 38, the next image may start at 138 but not at
    // 137.
    for (std::size_t k = 1; k < by_offset.size(); ++k) {
        const icon_image& before = *by_offset[k - 1];
        const icon_image& after = *by_offset[k];
        if (after.offset < before.offset + before.bytes) {
            refuse("images " + number(before.number) + " and " + number(after.number) + " overlap (image " +
                   number(before.number) + " takes offsets " + number(before.offset) + " to " +
                   number(before.offset + before.bytes) + ", image " + number(after.number) + " starts at " +
                   number(after.offset) + ")");
        }
    }

    // The group resource repeats each entry with a resource id in place of the file offset.
    std::vector<resource> out;
    bytes group;
    put16(group, 0);
    put16(group, 1);
    put16(group, count);
    for (const icon_image& image : images) {
        // The image's number serves as its resource id. It fits 16 bits because count was read
        // from a 16-bit field.
        out.push_back({RT_ICON_ID, static_cast<std::uint16_t>(image.number), LANGUAGE_EN_US,
                       bytes(icon.begin() + image.offset, icon.begin() + image.offset + image.bytes)});
        // Runs in directory order, not by offset, so the group lists the images as the file does.
        group.insert(group.end(), icon.begin() + image.entry, icon.begin() + image.entry + GROUP_ENTRY_KEPT_BYTES);
        put16(group, image.number);
    }
    out.push_back({RT_GROUP_ICON_ID, 1, LANGUAGE_EN_US, group});
    return out;
}

void add_version_string(resource_request& request, const std::string& key_value) {
    // Splits at the first '=', so the value may hold more of them: "ProductName=a=b" gives the
    // value "a=b".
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
    // The converted text is thrown away; the call only proves that the later conversion in utf16
    // will succeed.
    std::u16string checked;
    if (!utf8_to_utf16(value, checked)) throw pack_error(shown + ": the value is not valid UTF-8");
    // Read as unsigned, so that the bytes of multi-byte UTF-8 characters, 0x80 and up, are not
    // taken for control characters.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7F) throw pack_error(shown + ": the value holds a control character");
    }
    std::uint16_t parts[4];
    // An empty value is refused for these two keys, since a version needs at least one digit; for
    // the other keys it is accepted.
    if ((key == "FileVersion" || key == "ProductVersion") && !parse_version_number(value, parts)) {
        throw pack_error(shown + ": " + display_bytes(value) +
                         " is not a version of one to four numbers of at most 65535, like 1.2.3.4");
    }
    // Stored only after all checks, so a refused string leaves the request as it was.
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

std::vector<resource> launcher_resources(const resource_request& request, const std::string& manifest,
                                         std::uint64_t room_bytes) {
    std::vector<resource> out;
    const std::string text = request.utf8_code_page ? utf8_code_page_manifest(manifest) : manifest;
    // The text goes in as bytes without a terminator; its length is carried by the data entry.
    out.push_back({RT_MANIFEST_ID, CREATEPROCESS_MANIFEST_ID, LANGUAGE_EN_US, bytes(text.begin(), text.end())});
    if (request.icon) {
        // Bounding the file bounds its images too, as they lie inside it without overlapping. The
        // manifest and the version block are not counted against room_bytes here.
        const std::vector<resource> icon = icon_resources(read_icon_file(*request.icon, room_bytes), shown(*request.icon));
        out.insert(out.end(), icon.begin(), icon.end());
    }
    if (!request.version_strings.empty()) {
        out.push_back({RT_VERSION_ID, 1, LANGUAGE_EN_US, version_resource(request.version_strings)});
    }
    return out;
}
