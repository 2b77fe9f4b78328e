// Payload names: conversion from UTF-8, the entry name rules with the packer's messages,
// the component length, case-insensitive uniqueness.
#include "packer/payload/names.h"

#include "packer/files/file_system.h"
#include "packer/files/utf8.h"
#include "packer/payload/limits.h"
#include "payload/entry_name_rules.h"

#include <clocale>
#include <cwctype>

namespace {

// Payload names separate their components with a backslash, the code unit of the name rules.
constexpr char16_t SEPARATOR = static_cast<char16_t>(BACKSLASH);

// Steps through the bytes by the length decode_utf8 reports. A length of 0 marks a malformed
// sequence and has to be caught here, since at would otherwise stand still and the loop would
// never end.
std::u32string decode_component(const std::string& component) {
    std::u32string result;
    for (std::size_t at = 0; at < component.size();) {
        char32_t code_point = 0;
        const std::size_t length = decode_utf8(component, at, code_point);
        if (length == 0) throw name_rule_error{"is not valid UTF-8"};
        result += code_point;
        at += length;
    }
    return result;
}

// Picks the sequence length by the size of the code point and puts six bits in each continuation
// byte. U+20AC takes the three-byte branch: 0x20AC >> 12 is 2, giving E2, the middle six bits are
// 2, giving 82, and the low six are 0x2C, giving AC.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Refuses a component that breaks one of the entry name rules, which the launcher checks
// again at run time.
void check_component(const std::string& bytes, const std::u16string& component) {
    const entry_name_rule broken = check_name_component(component.data(), component.size());
    switch (broken) {
        case entry_name_rule::kept:
            break;
        case entry_name_rule::empty_component:
            throw name_rule_error{"has an empty component"};
        case entry_name_rule::dot_component:
            throw name_rule_error{"has a \".\" or \"..\" component"};
        case entry_name_rule::control_character:
            // The check reports which rule is broken but not where, so the units are walked again
            // to name the first offender in the message.
            for (const char16_t unit : component) {
                if (is_control_code_unit(unit)) {
                    const std::string character(1, static_cast<char>(unit));
                    throw name_rule_error{"contains a control character (" + display_bytes(character) + ")"};
                }
            }
            break;
        case entry_name_rule::forbidden_character:
            for (const char16_t unit : component) {
                if (is_forbidden_name_character(unit)) {
                    const std::string character(1, static_cast<char>(unit));
                    const std::string why = unit == static_cast<char16_t>(COLON)
                                                ? ", which names a drive or a stream on Windows"
                                                : ", which Windows does not allow in file names";
                    throw name_rule_error{"contains the character '" + character + "'" + why};
                }
            }
            break;
        case entry_name_rule::trailing_dot_or_space:
            throw name_rule_error{"has a component ending in a dot or a space (" +
                                  quoted(display_bytes(bytes)) + ")"};
        case entry_name_rule::device_name:
            throw name_rule_error{"has a component that is a reserved device name (" +
                                  quoted(display_bytes(bytes)) + ")"};
        case entry_name_rule::component_too_long:
            // The length counts UTF-16 code units, not characters: a character beyond U+FFFF
            // counts as two.
            throw name_rule_error{"has a component longer than " + std::to_string(MAX_COMPONENT_UNITS) +
                                  " UTF-16 code units (" + std::to_string(component.size()) + ")"};
        case entry_name_rule::empty:
        case entry_name_rule::not_relative:
        case entry_name_rule::forward_slash:
            break;  // rules of a whole name: a component has units and no separator
    }
}

// Upper-cases each code unit on its own, as Windows does; surrogates stay as they are.
std::u16string fold_case(const std::u16string& name) {
    std::u16string folded = name;
    for (char16_t& unit : folded) {
        if (unit >= 0xD800 && unit <= 0xDFFF) continue;
        const std::wint_t upper = std::towupper(static_cast<std::wint_t>(unit));
        // An upper-case form that does not fit one code unit is not taken, so folded keeps the
        // length of name. name_registry::add relies on that when it cuts folded at positions found
        // in name.
        if (upper <= 0xFFFF) unit = static_cast<char16_t>(upper);
    }
    return folded;
}

}  // namespace

// towupper in fold_case follows the process-wide LC_CTYPE locale, so this has to run before the
// first name is added: keys folded under one locale need not match keys folded under another. The
// second locale is tried only when setlocale returns null for the first.
void init_name_folding() {
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "en_US.UTF-8");
}

// Splitting byte by byte works for UTF-8 because its multi-byte sequences contain neither
// separator. "a//b" gives "a", "" and "b", and "a/" gives "a" and "".
std::vector<std::string> split_given_name(const std::string& name) {
    if (name.empty()) throw name_rule_error{"is empty"};
    if (name[0] == '/' || name[0] == '\\') throw name_rule_error{"is not relative"};
    // "C:" and "C:/..." name a drive; "x:y" is a name with a colon, which the rules refuse.
    const bool letter = (name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z');
    const bool drive = letter && name.size() >= 2 && name[1] == ':' &&
                       (name.size() == 2 || name[2] == '/' || name[2] == '\\');
    if (drive) throw name_rule_error{"is not relative"};
    std::vector<std::string> components(1);
    for (const char c : name) {
        if (c == '/' || c == '\\') {
            components.emplace_back();
        } else {
            components.back() += c;
        }
    }
    return components;
}

// Each component is decoded, converted and checked on its own before it is joined, so the
// separators in the result are just the ones added here. From "lib" and "a.dll" comes lib\a.dll, 3
// + 1 + 5 = 9 code units.
std::u16string make_payload_name(const std::vector<std::string>& components) {
    std::u16string name;
    for (const std::string& bytes : components) {
        if (bytes.find('\\') != std::string::npos) {
            throw name_rule_error{"has a backslash inside a file name"};
        }
        // Callers split at '/', and file systems keep none in a name; one that arrives anyway
        // would be read as a separator on Windows.
        if (bytes.find('/') != std::string::npos) {
            throw name_rule_error{"has a slash inside a file name"};
        }
        std::u16string component;
        for (const char32_t c : decode_component(bytes)) append_utf16(component, c);
        check_component(bytes, component);
        if (!name.empty()) name += SEPARATOR;
        name += component;
    }
    // Catches an empty list of components, for which the loop never ran.
    if (name.empty()) throw name_rule_error{"is empty"};
    if (name.size() > MAX_NAME_UNITS) {
        throw name_rule_error{"is longer than " + std::to_string(MAX_NAME_UNITS) +
                              " UTF-16 code units (" + std::to_string(name.size()) + ")"};
    }
    return name;
}

std::string display_name(const std::u16string& name) {
    std::string bytes;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char32_t c = name[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size()) {
            // Joins a surrogate pair into one code point and steps over its second half: D83D DE00
            // becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Encoding each half on its own
            // would not give valid UTF-8.
            c = 0x10000 + ((c - 0xD800) << 10) + (name[++i] - 0xDC00);
        }
        append_utf8(bytes, c);
    }
    return display_bytes(bytes);
}

// Makes all its checks before it stores anything, so a refused name leaves both maps as they were.
// The folded name is the key, while the stored spelling and source serve the messages. With
// Lib\a.dll recorded, LIB\A.DLL differs only in case, lib is already a directory, and lib\a.dll\x
// needs a file as a directory.
void name_registry::add(const std::u16string& name, const std::string& source) {
    const std::u16string folded = fold_case(name);
    if (const auto file = files_.find(folded); file != files_.end()) {
        if (file->second.name == name) {
            throw name_rule_error{"is already taken by " + file->second.source};
        }
        throw name_rule_error{"differs only in case from " + quoted(display_name(file->second.name)) +
                              " of " + file->second.source};
    }
    if (const auto directory = directories_.find(folded); directory != directories_.end()) {
        throw name_rule_error{"is a directory for " + directory->second.source};
    }
    for (std::size_t end = name.find(SEPARATOR); end != std::u16string::npos;
         end = name.find(SEPARATOR, end + 1)) {
        // Tests each leading directory, for a\b\c first a and then a\b. One position serves both
        // strings because folding works unit for unit.
        if (const auto file = files_.find(folded.substr(0, end)); file != files_.end()) {
            throw name_rule_error{"needs " + quoted(display_name(name.substr(0, end))) +
                                  " as a directory, but it is the file of " + file->second.source};
        }
    }
    files_.emplace(folded, taken{name, source});
    for (std::size_t end = name.find(SEPARATOR); end != std::u16string::npos;
         end = name.find(SEPARATOR, end + 1)) {
        // emplace keeps an entry that is already there, so a directory shared by several files
        // stays credited to the file that first needed it.
        directories_.emplace(folded.substr(0, end), taken{name.substr(0, end), source});
    }
}
