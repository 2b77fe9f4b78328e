// The entry name rules that the packer and the launcher share, as pure functions: each row a
// name and the rule it breaks, checked over char16_t, over uint16_t as the launcher's reader
// stores units on any platform, and over wchar_t.
#include "payload/entry_name_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One case of the table. The label becomes the last part of the test's name, so gtest needs it to
// be unique and made of letters, digits and underscores only. The name carries its own length,
// which is what check_entry_name gets, so no terminator is relied on. A name that should pass has
// rule::kept as the rule it breaks.
struct rule_row {
    const char* label;
    std::u16string name;
    entry_name_rule broken;
};

// gtest finds this function by argument-dependent lookup, so it has to stay in the namespace of
// rule_row. Without it a failing row would be printed as the bytes of the object instead of its
// label.
void PrintTo(const rule_row& row, std::ostream* out) { *out << row.label; }

class entry_name_rules : public ::testing::TestWithParam<rule_row> {};

// The same row goes through check_entry_name once for each unit type and has to give the same rule
// each time. The checks are EXPECT and not ASSERT, so a mismatch in one type still lets the other
// two report theirs.
TEST_P(entry_name_rules, give_the_first_rule_a_name_breaks) {
    const rule_row& row = GetParam();
    EXPECT_EQ(check_entry_name(row.name.data(), row.name.size()), row.broken);
    const std::vector<uint16_t> units(row.name.begin(), row.name.end());
    EXPECT_EQ(check_entry_name(units.data(), units.size()), row.broken);
    // Each UTF-16 unit becomes one wchar_t, also where wchar_t has 32 bits: a surrogate pair stays
    // two elements and is not joined into one character. The lengths therefore agree in all three
    // forms, and the 255 and 256 unit rows mean the same in each.
    const std::wstring wide(row.name.begin(), row.name.end());
    EXPECT_EQ(check_entry_name(wide.data(), wide.size()), row.broken);
}

using rule = entry_name_rule;

// Some names break more than one rule, so the rows also fix which one is reported. A backslash
// followed by a slash gives empty_component and "sub/nul.txt" gives device_name, so the slash
// itself is reported last. Three dots count as a trailing dot, not as a dot component. The length
// limit is per component: 255 units after "d\" pass and 256 do not. An overlong component ahead of
// "nul" is the one reported. A new rule or a changed order of checks has to keep these answers.
// The lambda turns each label into the test's name.
INSTANTIATE_TEST_SUITE_P(
    rows, entry_name_rules,
    ::testing::Values(
        // Names that keep every rule, some of them close to one.
        rule_row{"plain", u"app.dll", rule::kept},
        rule_row{"nested", u"data\\notes\\readme.txt", rule::kept},
        rule_row{"leading_dots", u"..a.txt", rule::kept},
        rule_row{"dot_then_space_then_letter", u". a\\b.txt", rule::kept},
        rule_row{"hidden", u"x\\.hidden", rule::kept},
        rule_row{"dots_inside", u"x\\a..b\\c.txt", rule::kept},
        rule_row{"delete_character", u"a\x7f", rule::kept},
        rule_row{"non_ascii", u"caf\u00e9\\\u65e5\U0001F600.txt", rule::kept},
        rule_row{"device_with_more_letters", u"CONSOLE", rule::kept},
        rule_row{"device_stem_alone", u"COM", rule::kept},
        rule_row{"device_number_ten", u"COM10", rule::kept},
        rule_row{"device_with_a_letter_after", u"nulx.txt", rule::kept},
        rule_row{"device_after_a_space", u" nul", rule::kept},
        rule_row{"device_with_superscript_four", u"COM\u2074", rule::kept},
        rule_row{"console_without_its_dollar", u"CONOUT", rule::kept},
        rule_row{"component_of_255_units", u"d\\" + std::u16string(255, u'c'), rule::kept},
        // Where a name begins.
        rule_row{"empty", u"", rule::empty},
        rule_row{"rooted", u"\\up.txt", rule::not_relative},
        rule_row{"rooted_with_a_slash", u"/up.txt", rule::not_relative},
        rule_row{"unc", u"\\\\server\\share\\x", rule::not_relative},
        // Components.
        rule_row{"two_separators", u"a\\\\b", rule::empty_component},
        rule_row{"trailing_separator", u"a\\", rule::empty_component},
        rule_row{"mixed_separators", u"a\\/b", rule::empty_component},
        rule_row{"dot", u"a\\.\\b", rule::dot_component},
        rule_row{"dot_dot", u"..\\up.txt", rule::dot_component},
        rule_row{"dot_dot_after_a_slash", u"a/../../up.txt", rule::dot_component},
        rule_row{"dot_dot_at_the_end", u"a\\..", rule::dot_component},
        rule_row{"control_character", u"a\x01" u"b", rule::control_character},
        rule_row{"tab", u"a\tb", rule::control_character},
        rule_row{"drive", u"C:\\up.txt", rule::forbidden_character},
        rule_row{"drive_relative", u"C:up.txt", rule::forbidden_character},
        rule_row{"stream", u"a.txt:stream", rule::forbidden_character},
        rule_row{"wildcards", u"a*?.txt", rule::forbidden_character},
        rule_row{"angle_brackets_quote_bar", u"a<b", rule::forbidden_character},
        rule_row{"double_quote", u"a\"b", rule::forbidden_character},
        rule_row{"bar", u"a|b", rule::forbidden_character},
        // What Windows strips from a component.
        rule_row{"trailing_dot", u"a.", rule::trailing_dot_or_space},
        rule_row{"trailing_space", u"dir \\a.txt", rule::trailing_dot_or_space},
        rule_row{"three_dots", u"...\\up.txt", rule::trailing_dot_or_space},
        rule_row{"dots_and_a_space", u".. \\up.txt", rule::trailing_dot_or_space},
        rule_row{"four_dots", u"a\\....\\up.txt", rule::trailing_dot_or_space},
        // Devices, in any component, any case, with or without an extension.
        rule_row{"com5", u"COM5", rule::device_name},
        rule_row{"nul_with_extension_in_a_directory", u"sub\\nul.txt", rule::device_name},
        rule_row{"nul_after_a_slash", u"sub/nul.txt", rule::device_name},
        rule_row{"aux_as_a_directory", u"aux\\in.txt", rule::device_name},
        rule_row{"con_in_mixed_case", u"Con", rule::device_name},
        rule_row{"prn_with_two_extensions", u"prn.tar.gz", rule::device_name},
        rule_row{"conin", u"CONIN$", rule::device_name},
        rule_row{"conout_any_case", u"conOUT$", rule::device_name},
        rule_row{"conout_with_extension", u"CONOUT$.log", rule::device_name},
        rule_row{"clock", u"Clock$", rule::device_name},
        rule_row{"com0", u"com0", rule::device_name},
        rule_row{"lpt9", u"LPT9", rule::device_name},
        rule_row{"lpt0_with_extension", u"lpt0.log", rule::device_name},
        rule_row{"spaces_before_the_extension", u"lpt3 .log", rule::device_name},
        rule_row{"com_superscript_one", u"COM\u00B9", rule::device_name},
        rule_row{"com_superscript_two", u"com\u00B2.txt", rule::device_name},
        rule_row{"lpt_superscript_three", u"sub\\LPT\u00B3", rule::device_name},
        // What a Windows file system cannot hold in one name.
        rule_row{"component_of_256_units", u"d\\" + std::u16string(256, u'c'), rule::component_too_long},
        rule_row{"long_component_before_a_device", std::u16string(256, u'c') + u"\\nul", rule::component_too_long},
        // A "/" in a name whose components keep every rule: the extraction would make no
        // directory for it.
        rule_row{"slash_separated", u"s/t.txt", rule::forward_slash},
        rule_row{"slash_after_a_backslash", u"a\\b/c.txt", rule::forward_slash},
        rule_row{"slash_between_two_letters", u"a/b", rule::forward_slash}),
    [](const ::testing::TestParamInfo<rule_row>& info) { return std::string(info.param.label); });

// Checks the two character predicates on their own, so a fault in one of them shows here without a
// whole name around it.
TEST(entry_name_rule_parts, forbidden_characters_are_the_seven_that_windows_refuses) {
    std::u16string forbidden;
    // Goes through 1 to 0x7F in ascending order and collects what is refused. The expected string
    // below is in the same code order, from the double quote at 0x22 to the bar at 0x7C, so one
    // comparison shows both a missing character and an extra one. Control characters and the two
    // separators must stay out of it, since other rules report them.
    for (char16_t unit = 1; unit < 0x80; ++unit) {
        if (is_forbidden_name_character(unit)) forbidden += unit;
    }
    EXPECT_TRUE(forbidden == u"\"*:<>?|");
    // The two sides of the boundary: 0x1F is the last control unit below the space, and the space
    // at 0x20 is already an ordinary one.
    EXPECT_TRUE(is_control_code_unit(u'\x1f'));
    EXPECT_FALSE(is_control_code_unit(u' '));
}

}  // namespace
