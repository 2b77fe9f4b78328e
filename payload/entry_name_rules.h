// The rules an entry name keeps, defined once for the launcher, which refuses a payload that
// breaks them, and the packer, which refuses such a name at pack time. Pure functions over
// UTF-16 code units of any 16-bit or wider type; free of Windows headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "support/code_units.h"

// Which rule a name or component breaks; `kept` when it breaks none. In the order they are
// checked, so that each name has one answer.
enum class entry_name_rule {
    kept,
    empty,                  // a name of no code units
    not_relative,           // starts with a separator: the root, a UNC or device path
    empty_component,        // two separators in a row, or one at the end
    dot_component,          // "." or "..": the same directory, or climbing out
    control_character,      // below U+0020: no Windows file name holds one
    forbidden_character,    // < > : " | ? *: a colon names a drive or a stream, the rest are wildcards
    trailing_dot_or_space,  // Windows strips them, so "a." and "a" are one file, ". ." climbs
    device_name,            // CON, NUL, COM1, ... with or without extension: not a file at all
    component_too_long,     // more units than a Windows file system holds in one name
    forward_slash,          // "/": Windows takes it for a separator, the extraction makes no directory for it
};

// The longest file or directory name that Windows file systems hold, in UTF-16 code units.
constexpr size_t MAX_NAME_COMPONENT_UNITS = 255;

constexpr uint32_t FIRST_PRINTABLE_CODE_UNIT = 0x20;
constexpr char FORBIDDEN_NAME_CHARACTERS[] = "<>:\"|?*";
constexpr size_t FORBIDDEN_NAME_CHARACTER_COUNT = sizeof FORBIDDEN_NAME_CHARACTERS - 1;

// Device names, compared without regard to ASCII case. COM and LPT take a digit 0-9 or one of
// the superscripts 1, 2 and 3 (U+00B9, U+00B2, U+00B3), which Windows takes as those digits.
constexpr const char* PLAIN_DEVICE_NAMES[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
constexpr const char* NUMBERED_DEVICE_STEMS[] = {"COM", "LPT"};
constexpr size_t NUMBERED_DEVICE_STEM_UNITS = 3;
constexpr uint32_t SUPERSCRIPT_ONE = 0x00B9;
constexpr uint32_t SUPERSCRIPT_TWO = 0x00B2;
constexpr uint32_t SUPERSCRIPT_THREE = 0x00B3;

template <typename Unit>
constexpr uint32_t code_unit_value(Unit unit) {
    return static_cast<uint32_t>(unit);
}

template <typename Unit>
constexpr bool is_name_separator(Unit unit) {
    return code_unit_value(unit) == static_cast<uint32_t>(BACKSLASH) ||
           code_unit_value(unit) == static_cast<uint32_t>(SLASH);
}

template <typename Unit>
constexpr bool is_forbidden_name_character(Unit unit) {
    for (size_t i = 0; i < FORBIDDEN_NAME_CHARACTER_COUNT; ++i) {
        if (code_unit_value(unit) == static_cast<uint32_t>(FORBIDDEN_NAME_CHARACTERS[i])) {
            return true;
        }
    }
    return false;
}

template <typename Unit>
constexpr bool is_control_code_unit(Unit unit) {
    return code_unit_value(unit) < FIRST_PRINTABLE_CODE_UNIT;
}

template <typename Unit>
constexpr bool is_dot_or_space(Unit unit) {
    return code_unit_value(unit) == static_cast<uint32_t>(DOT) ||
           code_unit_value(unit) == static_cast<uint32_t>(SPACE);
}

constexpr uint32_t ascii_upper(uint32_t value) {
    return value >= 'a' && value <= 'z' ? value - 'a' + 'A' : value;
}

// True when the `length` units at `text` equal the upper-case ASCII `word` without regard to case.
template <typename Unit>
constexpr bool equals_ascii_word(const Unit* text, size_t length, const char* word) {
    size_t i = 0;
    for (; i < length && word[i] != 0; ++i) {
        if (ascii_upper(code_unit_value(text[i])) != static_cast<uint32_t>(word[i])) {
            return false;
        }
    }
    return i == length && word[i] == 0;
}

// A device name whatever follows its first dot, and whatever spaces stand before that dot:
// Windows opens the device for "nul", "NUL.txt" and "nul .tar.gz" alike.
template <typename Unit>
constexpr bool is_device_name(const Unit* component, size_t length) {
    size_t stem = 0;
    while (stem < length && code_unit_value(component[stem]) != static_cast<uint32_t>(DOT)) {
        ++stem;
    }
    while (stem > 0 && code_unit_value(component[stem - 1]) == static_cast<uint32_t>(SPACE)) {
        --stem;
    }
    for (const char* device : PLAIN_DEVICE_NAMES) {
        if (equals_ascii_word(component, stem, device)) {
            return true;
        }
    }
    if (stem != NUMBERED_DEVICE_STEM_UNITS + 1) {
        return false;
    }
    const uint32_t number = code_unit_value(component[NUMBERED_DEVICE_STEM_UNITS]);
    const bool numbered = (number >= '0' && number <= '9') || number == SUPERSCRIPT_ONE ||
                          number == SUPERSCRIPT_TWO || number == SUPERSCRIPT_THREE;
    if (!numbered) {
        return false;
    }
    for (const char* device : NUMBERED_DEVICE_STEMS) {
        if (equals_ascii_word(component, NUMBERED_DEVICE_STEM_UNITS, device)) {
            return true;
        }
    }
    return false;
}

// The first rule that one component (the units between separators) breaks.
template <typename Unit>
constexpr entry_name_rule check_name_component(const Unit* component, size_t length) {
    if (length == 0) {
        return entry_name_rule::empty_component;
    }
    const bool dot = code_unit_value(component[0]) == static_cast<uint32_t>(DOT);
    if (dot && (length == 1 || (length == 2 && code_unit_value(component[1]) == static_cast<uint32_t>(DOT)))) {
        return entry_name_rule::dot_component;
    }
    for (size_t i = 0; i < length; ++i) {
        if (is_control_code_unit(component[i])) {
            return entry_name_rule::control_character;
        }
        if (is_forbidden_name_character(component[i])) {
            return entry_name_rule::forbidden_character;
        }
    }
    if (is_dot_or_space(component[length - 1])) {
        return entry_name_rule::trailing_dot_or_space;
    }
    if (is_device_name(component, length)) {
        return entry_name_rule::device_name;
    }
    if (length > MAX_NAME_COMPONENT_UNITS) {
        return entry_name_rule::component_too_long;
    }
    return entry_name_rule::kept;
}

// The first rule that a whole name breaks. Both slashes separate components here, as they do
// when Windows opens a path, so a component after "/" is held to the rules too; a name whose
// components keep every rule still breaks one when it holds a "/", since only the backslash
// gets its directories made.
template <typename Unit>
constexpr entry_name_rule check_entry_name(const Unit* name, size_t length) {
    if (length == 0) {
        return entry_name_rule::empty;
    }
    if (is_name_separator(name[0])) {
        return entry_name_rule::not_relative;
    }
    size_t start = 0;
    for (size_t position = 0; position <= length; ++position) {
        if (position < length && !is_name_separator(name[position])) {
            continue;
        }
        const entry_name_rule broken = check_name_component(name + start, position - start);
        if (broken != entry_name_rule::kept) {
            return broken;
        }
        start = position + 1;
    }
    for (size_t position = 0; position < length; ++position) {
        if (code_unit_value(name[position]) == static_cast<uint32_t>(SLASH)) {
            return entry_name_rule::forward_slash;
        }
    }
    return entry_name_rule::kept;
}
