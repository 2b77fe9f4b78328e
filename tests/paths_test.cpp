// Path naming: the random token from given seeds and from the platform, template expansion in
// probe processes with chosen environments, argv[0] and capacities, and the canonical forms of
// an executable's path.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <map>
#include <string>
#include <vector>

#include "harness/probe_protocol.h"
#include "harness/process.h"
#include "harness/scratch_directory.h"
#include "paths/executable_path.h"
#include "paths/path_template.h"
#include "paths/random_token.h"
#include "paths/run_directory_name.h"

namespace {

// Sixty-four characters, so each one carries six bits of the token.
const std::wstring TOKEN_ALPHABET =
    L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Every fourth character of the alphabet: indices 0, 4, 8 and so on up to 60. Eleven characters of
// six bits hold 66 bits, so a 64-bit value leaves the two low bits of the last character zero, and
// only these sixteen can end a token.
const std::wstring LAST_CHARACTERS = L"AEIMQUYcgkosw048";

// Returning the array as a string reads up to the terminator, so the encoder has to write one
// within RANDOM_TOKEN_CHARS.
std::wstring token_from_seed(uint32_t seed) {
    wchar_t token[RANDOM_TOKEN_CHARS];
    encode_random_token(seed, token);
    return token;
}

// Exact values pin the encoding for the smallest seed, for all bits set and for the top bit alone,
// where signed and unsigned arithmetic would part ways.
TEST(random_token, seeds_give_their_tokens) {
    EXPECT_EQ(token_from_seed(1), L"IQHFT9HQGrI");
    EXPECT_EQ(token_from_seed(0xFFFFFFFF), L"H_9D2pHssPs");
    EXPECT_EQ(token_from_seed(0x80000000), L"AIRIlEGeIMI");
}

// The seed is the XOR of both 32-bit halves of the counter, both halves of the address and the
// process id: 0x34567890 ^ 0x12 = 0x34567882, then ^ 0x0014FE58 = 0x344286DA, then ^ 0x1092 =
// 0x34429648.
TEST(random_token, seed_combines_counter_address_and_process_id) {
    const uint32_t seed = random_token_seed(0x0000001234567890ull, 0x000000000014FE58ull, 0x1092);
    EXPECT_EQ(seed, 0x34429648u);
    EXPECT_EQ(token_from_seed(seed), L"rRhEbJTYj0w");
    // Each half of each 64-bit input counts.
    EXPECT_EQ(random_token_seed(0xA5A5A5A500000000ull, 0, 0), 0xA5A5A5A5u);
    EXPECT_EQ(random_token_seed(0, 0x5A5A5A5A00000000ull, 0), 0x5A5A5A5Au);
}

// When the XOR comes to zero the seed becomes 1, so zero is not handed to the encoder. In the
// second line the counter's high half cancels the address and its low half cancels the process id;
// in the third the counter's two equal halves cancel each other.
TEST(random_token, inputs_that_cancel_out_seed_1) {
    EXPECT_EQ(random_token_seed(0, 0, 0), 1u);
    EXPECT_EQ(random_token_seed(0x1234567800000000ull | 0x00FF00FF, 0x12345678ull, 0x00FF00FF), 1u);
    EXPECT_EQ(token_from_seed(random_token_seed(0xDEADBEEFDEADBEEFull, 0, 0)), L"IQHFT9HQGrI");
}

TEST(random_token, real_tokens_are_eleven_alphabet_characters_ending_in_one_of_sixteen) {
    // Counts how often each token came up. Repeats are tolerated, since two quick calls may read
    // the same counter value; the test only asks for more than one distinct token.
    std::map<std::wstring, int> seen;
    for (int i = 0; i < 200; ++i) {
        wchar_t token[RANDOM_TOKEN_CHARS + 4];
        // "#" is outside the alphabet, so a position that was skipped shows up in the alphabet
        // check, and a terminator written too late shows up in the length check.
        std::fill(std::begin(token), std::end(token), L'#');
        random_token(token);
        const std::wstring text = token;
        // An assertion that stops the test, because text[10] below needs all eleven characters.
        ASSERT_EQ(text.size(), 11u) << narrow_utf8(text);
        EXPECT_EQ(text.find_first_not_of(TOKEN_ALPHABET), std::wstring::npos) << narrow_utf8(text);
        EXPECT_NE(LAST_CHARACTERS.find(text[10]), std::wstring::npos) << narrow_utf8(text);
        ++seen[text];
    }
    EXPECT_GT(seen.size(), 1u);  // the counter moves between calls
}

// --- expansion -------------------------------------------------------------------------------

struct expansion {
    // The probe prints only after the expansion returns, so when it aborts this code is all there
    // is to check: the other fields keep their defaults.
    DWORD exit_code = 0;
    bool expanded = false;
    std::wstring output;
    std::map<std::string, std::string> variables;  // the TARVEN_ONEFILE_* values after it
};

// An empty optional removes the variable in the probe. Without this, values inherited from the
// environment of the test run would be taken as kept ones and nothing would be drawn.
const environment_changes CLEAN_RUN = {
    {L"TARVEN_ONEFILE_PARENT", std::nullopt},
    {L"TARVEN_ONEFILE_TIME_US", std::nullopt},
    {L"TARVEN_ONEFILE_RANDOM", std::nullopt},
    {L"TARVEN_ONEFILE_START", std::nullopt},
};

// Reads the probe's output: the first line is the result and its text, each later line is one
// variable. Splitting at the first separator only lets templates use "|" between their parts and
// lets values contain "=".
expansion parse(const process_result& result) {
    expansion parsed;
    parsed.exit_code = result.exit_code;
    size_t start = 0;
    bool first = true;
    while (start < result.out.size()) {
        size_t end = result.out.find('\n', start);
        // A last line without a newline runs to the end of the output; start then moves past the
        // end and the loop stops.
        if (end == std::string::npos) end = result.out.size();
        const std::string line = result.out.substr(start, end - start);
        start = end + 1;
        if (first) {
            first = false;
            const size_t bar = line.find('|');
            parsed.expanded = line.substr(0, bar) == "true";
            parsed.output = widen_utf8(line.substr(bar + 1));
        } else {
            const size_t equals = line.find('=');
            parsed.variables[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return parsed;
}

// Runs the probe once and parses what it printed. The template is the probe's argv[3] and the
// extra arguments follow it, so "no_argv0" lands in argv[4], where the probe looks for it.
expansion expand(const std::wstring& path_template, environment_changes changes = {},
                 size_t capacity = 4096, const std::vector<std::wstring>& extra = {}) {
    environment_changes environment = CLEAN_RUN;
    // Assigning through the index replaces the "unset" entry of CLEAN_RUN when a case gives a kept
    // variable a value; a plain insert would leave the variable unset.
    for (const auto& [name, value] : changes) environment[name] = value;
    process_options options;
    options.environment = environment;
    std::vector<std::wstring> arguments = {L"expand", std::to_wstring(capacity), path_template};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return parse(run_process(test_binary(L"paths_probe.exe"), arguments, options));
}

// Runs the probe with an argv[0] of our choosing.
expansion expand_with_program(const std::wstring& argv0, const std::wstring& path_template) {
    process_options options;
    options.environment = CLEAN_RUN;
    // The executable to start is passed separately, so argv0 need not name a real file. It goes
    // into the command line unquoted, so it must not contain spaces, or the later arguments would
    // shift.
    const std::wstring command_line = argv0 + L" expand 4096 " + quote_argument(path_template);
    return parse(run_command_line(test_binary(L"paths_probe.exe"), command_line, options));
}

// What "{TEMP}" should give when a case leaves TMP and TEMP alone: GetTempPathW ends its result
// with a backslash, and the expansion drops it.
std::wstring temp_directory_without_backslash() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring text = temp;
    while (!text.empty() && text.back() == L'\\') text.pop_back();
    return text;
}

TEST(path_template, directory_template_in_a_clean_environment_draws_and_keeps_values) {
    const expansion result = expand(RUN_DIRECTORY_TEMPLATE);
    ASSERT_EQ(result.exit_code, 0u);
    ASSERT_TRUE(result.expanded);
    const std::wstring prefix = temp_directory_without_backslash() + L"\\onefile_";
    ASSERT_EQ(result.output.compare(0, prefix.size(), prefix), 0) << narrow_utf8(result.output);
    const std::wstring rest = result.output.substr(prefix.size());
    // at() throws for a name that the probe did not print, so missing output fails the test here.
    const std::string time_us = result.variables.at("TARVEN_ONEFILE_TIME_US");
    const std::string token = result.variables.at("TARVEN_ONEFILE_RANDOM");
    ASSERT_EQ(time_us.size(), 6u);
    EXPECT_EQ(time_us.find_first_not_of("0123456789"), std::string::npos);
    ASSERT_EQ(token.size(), 11u);
    EXPECT_EQ(widen_utf8(token).find_first_not_of(TOKEN_ALPHABET), std::wstring::npos);
    // Only the first underscore can be used to split, because the token may contain underscores of
    // its own.
    const size_t first_bar = rest.find(L'_');
    const std::wstring pid = rest.substr(0, first_bar);
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(pid.find_first_not_of(L"0123456789"), std::wstring::npos);
    EXPECT_NE(pid[0], L'0');
    // The name must hold the very values left in the environment, since those are what a later
    // expansion would pick up.
    EXPECT_EQ(rest.substr(first_bar), L"_" + widen_utf8(time_us) + L"_" + widen_utf8(token));
    // Using the process's own id in the name does not set the parent variable, and the start time
    // stays unset because this name has no "{TIME}" in it.
    EXPECT_EQ(result.variables.at("TARVEN_ONEFILE_PARENT"), "(unset)");
    EXPECT_EQ(result.variables.at("TARVEN_ONEFILE_START"), "(unset)");
}

// The name that a run makes is the one that the sweep reads back.
TEST(run_directory_name, the_name_a_run_makes_parses_back_to_its_parent) {
    const expansion result = expand(RUN_DIRECTORY_TEMPLATE);
    ASSERT_TRUE(result.expanded);
    const std::wstring name = result.output.substr(result.output.find_last_of(L'\\') + 1);
    DWORD parent_id = 0;
    ASSERT_TRUE(parse_run_directory_name(name.c_str(), &parent_id)) << narrow_utf8(name);
    // 8 is the length of "onefile_". For "onefile_1234_..." the next underscore is at index 12, so
    // four characters are cut out: "1234".
    const std::wstring id_text = name.substr(8, name.find(L'_', 8) - 8);
    // Comparing as text rather than as numbers also catches leading zeros.
    EXPECT_EQ(std::to_wstring(parent_id), id_text);
}

TEST(run_directory_name, rows_parse_to_their_parent_id_or_are_refused) {
    // In a refused row parent_id is a filler that is not compared.
    struct parse_row {
        const char* name;
        const wchar_t* text;
        bool parses;
        DWORD parent_id;
    };
    // The rows fix a strict form: the prefix in lower case, a decimal id from 1 to 4294967295
    // without leading zeros, exactly six digits of time and exactly eleven alphabet characters.
    // The token is judged by its length, not by separators: in token_of_underscores the first of
    // the twelve closing underscores separates and the other eleven are the token.
    const parse_row rows[] = {
        {"plain", L"onefile_1234_123456_AbC-_09xyzQ", true, 1234},
        {"one_digit_id", L"onefile_7_000000_AAAAAAAAAAA", true, 7},
        {"largest_id", L"onefile_4294967295_999999_-----------", true, 0xFFFFFFFFu},
        {"token_of_underscores", L"onefile_12_123456____________", true, 12},
        {"id_beyond_32_bits", L"onefile_4294967296_123456_AbC-_09xyzQ", false, 0},
        {"eleven_digit_id", L"onefile_10000000000_123456_AbC-_09xyzQ", false, 0},
        {"leading_zero_id", L"onefile_0123_123456_AbC-_09xyzQ", false, 0},
        {"zero_id", L"onefile_0_123456_AbC-_09xyzQ", false, 0},
        {"no_id", L"onefile__123456_AbC-_09xyzQ", false, 0},
        {"hexadecimal_id", L"onefile_0x1A_123456_AbC-_09xyzQ", false, 0},
        {"non_decimal_id", L"onefile_12x_123456_AbC-_09xyzQ", false, 0},
        {"signed_id", L"onefile_+12_123456_AbC-_09xyzQ", false, 0},
        {"five_digit_time", L"onefile_12_12345_AbC-_09xyzQ", false, 0},
        {"seven_digit_time", L"onefile_12_1234567_AbC-_09xyzQ", false, 0},
        {"letter_in_time", L"onefile_12_12345a_AbC-_09xyzQ", false, 0},
        {"ten_character_token", L"onefile_12_123456_AbC-_09xyz", false, 0},
        {"twelve_character_token", L"onefile_12_123456_AbC-_09xyzQQ", false, 0},
        {"token_with_a_dot", L"onefile_12_123456_AbC-_09xy.Q", false, 0},
        {"token_with_a_space", L"onefile_12_123456_AbC-_09xy Q", false, 0},
        {"upper_case_prefix", L"ONEFILE_12_123456_AbC-_09xyzQ", false, 0},
        {"other_prefix", L"twofile_12_123456_AbC-_09xyzQ", false, 0},
        {"hyphen_for_underscore", L"onefile_12-123456_AbC-_09xyzQ", false, 0},
        {"missing_token", L"onefile_12_123456_", false, 0},
        {"prefix_alone", L"onefile_", false, 0},
        {"short_shape", L"onefile_1_2_3", false, 0},
        {"empty", L"", false, 0},
    };
    for (const parse_row& row : rows) {
        SCOPED_TRACE(row.name);
        DWORD parent_id = 0;
        EXPECT_EQ(parse_run_directory_name(row.text, &parent_id), row.parses);
        if (row.parses) {
            // Only accepted names are checked for an id, so what the parser leaves in the output
            // on refusal is not fixed here.
            EXPECT_EQ(parent_id, row.parent_id);
        }
    }
}

// The literal text ends where the template's first "{" begins. The index 8 in the round-trip test
// above depends on this length.
TEST(run_directory_name, the_sweep_looks_for_the_text_before_the_first_variable) {
    wchar_t prefix[RUN_DIRECTORY_NAME_CHARS];
    run_directory_name_prefix(prefix);
    EXPECT_STREQ(prefix, L"onefile_");
}

// The first expansion draws values and stores them in the process environment, and the second must
// read them back instead of drawing again. "|" separates the four copies because it cannot occur
// in a Windows path or in a token.
TEST(path_template, expanding_twice_in_one_process_gives_the_same_text) {
    const expansion result = expand(std::wstring(RUN_DIRECTORY_TEMPLATE) + L"|" + RUN_DIRECTORY_TEMPLATE + L"|{TIME}|{TIME}");
    ASSERT_TRUE(result.expanded);
    const size_t bar = result.output.find(L'|');
    const size_t second_bar = result.output.find(L'|', bar + 1);
    const size_t third_bar = result.output.find(L'|', second_bar + 1);
    // With the output seen as A|A|T|T, this compares the text before the first bar with the text
    // between the first and the second.
    EXPECT_EQ(result.output.substr(0, bar), result.output.substr(bar + 1, second_bar - bar - 1));
    EXPECT_EQ(result.output.substr(second_bar + 1, third_bar - second_bar - 1),
              result.output.substr(third_bar + 1));
    // Expanding "{TIME}" also keeps its reading, so the last copy equals the variable.
    EXPECT_EQ(narrow_utf8(result.output.substr(third_bar + 1)), result.variables.at("TARVEN_ONEFILE_START"));
}

// Kept values are not reformatted or checked for length or alphabet, so "0042" keeps its zeros and
// the time its two digits. parse_run_directory_name would refuse such a name. The one check on
// form is that the parent id has digits only, as the next test shows.
TEST(path_template, kept_values_are_taken_verbatim_whatever_their_form) {
    const expansion result = expand(RUN_DIRECTORY_TEMPLATE + std::wstring(L"_{TIME}"),
                                    {{L"TARVEN_ONEFILE_PARENT", L"0042"},
                                     {L"TARVEN_ONEFILE_TIME_US", L"12"},
                                     {L"TARVEN_ONEFILE_RANDOM", L"not a token at all"},
                                     {L"TARVEN_ONEFILE_START", L"yesterday"}});
    ASSERT_TRUE(result.expanded);
    EXPECT_EQ(result.output,
              temp_directory_without_backslash() + L"\\onefile_0042_12_not a token at all_yesterday");
}

struct parent_id_case {
    const char* name;
    const wchar_t* value;
};

// Values that a lenient number parser such as wcstoul would accept in part or with a sign; here
// each character has to be a digit.
const parent_id_case non_digit_parent_ids[] = {
    {"trailing_letter", L"12a"},
    {"leading_space", L" 42"},
    {"minus_sign", L"-1"},
};

TEST(path_template, parent_id_with_a_non_digit_aborts) {
    for (const parent_id_case& row : non_digit_parent_ids) {
        SCOPED_TRACE(row.name);
        const expansion result = expand(L"{PID}", {{L"TARVEN_ONEFILE_PARENT", row.value}});
        // A bad parent id ends the process, unlike a bad template, which returns false with exit
        // code 0.
        EXPECT_EQ(result.exit_code, ABORT_EXIT_CODE);
    }
}

struct template_case {
    const char* name;
    const wchar_t* path_template;
    bool expanded;
    const wchar_t* output;  // "@" stands for the temp directory without its backslash
};

// A "{" opens a name and throws away one already open: in "{A{RANDOM}" the "A" is lost and RANDOM
// is looked up. A "}" looks the name up without regard to case; an unknown one fails at once, so
// "ab{FOO}cd" gives "ab" and the rest is not reached. A name still open at the end is dropped
// without a failure.
const template_case template_cases[] = {
    {"lower_case_name", L"{temp}", true, L"@"},
    {"mixed_case_name_and_text", LR"({Temp}\x)", true, LR"(@\x)"},
    {"two_names", L"{tEmP}{RANDOM}", true, L"@R"},
    {"empty_name", L"{}", false, L""},
    {"unknown_name", L"{FOO}", false, L""},
    {"unknown_name_keeps_text_before", L"ab{FOO}cd", false, L"ab"},
    {"unclosed_name_dropped", L"abc{TEMP", true, L"abc"},
    {"brace_restarts_the_name", L"{A{RANDOM}", true, L"R"},
    {"closing_brace_without_name", L"x}y", false, L"x"},  // a "}" without a name open is malformed
    {"plain_text", L"plain text", true, L"plain text"},
    {"empty_template", L"", true, L""},
};

TEST(path_template, rows_expand_to_their_text) {
    for (const template_case& row : template_cases) {
        SCOPED_TRACE(row.name);
        // A fixed kept token makes "{RANDOM}" predictable, so the rows can state their whole
        // output.
        const expansion result = expand(row.path_template, {{L"TARVEN_ONEFILE_RANDOM", L"R"}});
        ASSERT_EQ(result.exit_code, 0u);
        std::wstring wanted = row.output;
        const size_t at = wanted.find(L'@');
        // Replaces the first "@" only, so a row can mention the temp directory once.
        if (at != std::wstring::npos) wanted.replace(at, 1, temp_directory_without_backslash());
        EXPECT_EQ(result.expanded, row.expanded);
        EXPECT_EQ(result.output, wanted);
    }
}

// Output written before the failure stays, expanded variables included, while the failing name
// adds nothing.
TEST(path_template, unknown_name_after_program_keeps_what_was_produced) {
    const expansion result = expand_with_program(L"argv0-text", L"x{PROGRAM}y{NOPE}");
    ASSERT_EQ(result.exit_code, 0u);
    EXPECT_FALSE(result.expanded);
    EXPECT_EQ(result.output, L"xargv0-texty");
}

// Exit code 0 together with "a" shows that an overlong name ends as an ordinary failure and not as
// a crash or an abort. The 5000-character name is also longer than the output capacity of 4096,
// which does not matter because name text is not output.
TEST(path_template, name_longer_than_the_name_buffer_fails_without_overrun) {
    const std::wstring long_name(1023, L'A');
    const std::wstring longer_name(5000, L'A');
    for (const std::wstring& name : {long_name, longer_name}) {
        const expansion result = expand(L"a{" + name + L"}b");
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_FALSE(result.expanded);
        EXPECT_EQ(result.output, L"a");
    }
    // A long name that a "{" drops before it ends does not spoil the name after it.
    const expansion reset = expand(L"{" + longer_name + L"{RANDOM}", {{L"TARVEN_ONEFILE_RANDOM", L"R"}});
    EXPECT_TRUE(reset.expanded);
    EXPECT_EQ(reset.output, L"R");
}

TEST(path_template, home_has_no_trailing_backslash_and_stray_braces_before_it_are_dropped) {
    wchar_t home[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, home), S_OK);
    std::wstring wanted = home;
    while (!wanted.empty() && wanted.back() == L'\\') wanted.pop_back();
    struct home_case {
        const char* name;
        const wchar_t* path_template;
    };
    const home_case cases[] = {
        {"upper_case", L"{HOME}"},
        {"after_a_stray_brace", L"{X{HOME}"},
        {"lower_case", L"{home}"},
    };
    for (const home_case& row : cases) {
        SCOPED_TRACE(row.name);
        const expansion result = expand(row.path_template);
        EXPECT_TRUE(result.expanded);
        EXPECT_EQ(result.output, wanted);
        EXPECT_NE(result.output.back(), L'\\');
    }
    // The local application data folder is expected just as the platform returns it.
    wchar_t cache[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, cache), S_OK);
    EXPECT_EQ(expand(L"{CACHE_DIR}").output, std::wstring(cache));
}

TEST(path_template, temp_at_a_drive_root_gives_the_bare_drive) {
    // GetTempPathW looks at TMP before TEMP, so both are set. It returns "C:\", the expansion
    // shortens that to "C:", and the template's own backslash makes the path whole again.
    const expansion result = expand(LR"({TEMP}\onefile)", {{L"TMP", LR"(C:\)"}, {L"TEMP", LR"(C:\)"}});
    EXPECT_TRUE(result.expanded);
    EXPECT_EQ(result.output, LR"(C:\onefile)");
}

// A temp directory that the platform does not give in full fails the expansion, with the text
// before it, so that "{TEMP}\\onefile_..." never becomes a path at the root of the drive.
TEST(path_template, temp_that_does_not_fit_fails_the_expansion) {
    // After "ab" six of the eight characters are left, while the temp path needs sixteen and a
    // terminator. This fails with false, whereas other values that do not fit abort the process.
    const expansion result = expand(L"ab{TEMP}cd", {{L"TMP", LR"(C:\windows\temp\)"}}, 8);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_FALSE(result.expanded);
    EXPECT_EQ(result.output, L"ab");
}

// Whether GetTempPathW gives a TMP of that length is the platform's limit (about MAX_PATH): the
// expansion succeeds exactly when it does, and fails for the longer ones.
TEST(path_template, temp_longer_than_the_platform_gives_fails_the_expansion) {
    // Both outcomes are counted, because the loop would prove little if the platform gave every
    // length or refused every length.
    int given = 0, refused = 0;
    for (const size_t units : {200u, 255u, 256u, 257u, 258u, 259u, 260u, 300u, 1000u}) {
        // "C:\" takes three characters, so the path is exactly the stated length and has no
        // backslash at its end.
        const std::wstring temp = L"C:\\" + std::wstring(units - 3, L't');
        SCOPED_TRACE(units);
        wchar_t own_tmp[4096], buffer[4096];
        const DWORD own_length = GetEnvironmentVariableW(L"TMP", own_tmp, 4096);
        // GetTempPathW reads the environment of the calling process, so this test has to take on
        // the value itself to learn what the probe will be given.
        SetEnvironmentVariableW(L"TMP", temp.c_str());
        const DWORD length = GetTempPathW(4096, buffer);
        // Put back before the probe starts. A null value deletes the variable, which restores the
        // state where TMP was not set.
        SetEnvironmentVariableW(L"TMP", own_length > 0 && own_length < 4096 ? own_tmp : nullptr);
        // Zero means that the call failed, and a length of 4096 or more that the buffer was too
        // small; neither leaves a usable path.
        const bool platform_gives = length > 0 && length < 4096;
        const expansion result = expand(L"{TEMP}\\onefile", {{L"TMP", temp}, {L"TEMP", temp}});
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_EQ(result.expanded, platform_gives);
        EXPECT_EQ(result.output, platform_gives ? temp + L"\\onefile" : L"");
        ++(platform_gives ? given : refused);
    }
    EXPECT_GT(given, 0);
    EXPECT_GT(refused, 0);
}

// The capacity includes the terminator: 5 leaves room for four characters, so ten letters are cut
// to "abcd" and fail, while "abcd" itself just fits.
TEST(path_template, literal_text_that_does_not_fit_fails_with_what_fits) {
    const expansion result = expand(L"abcdefghij", {}, 5);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_FALSE(result.expanded);
    EXPECT_EQ(result.output, L"abcd");
    const expansion exact = expand(L"abcd", {}, 5);
    EXPECT_TRUE(exact.expanded);
    EXPECT_EQ(exact.output, L"abcd");
}

// Values are not cut short as literal text is. With capacity 5, "ab" and "xyz" need six places
// with the terminator and abort, while "ab" and "xy" need exactly five and pass. Capacity 2 leaves
// a process id a single digit.
TEST(path_template, values_that_do_not_fit_abort) {
    EXPECT_EQ(expand(L"{HOME}", {}, 6).exit_code, ABORT_EXIT_CODE);
    EXPECT_EQ(expand(L"ab{RANDOM}", {{L"TARVEN_ONEFILE_RANDOM", L"xyz"}}, 5).exit_code, ABORT_EXIT_CODE);
    EXPECT_EQ(expand(L"ab{RANDOM}", {{L"TARVEN_ONEFILE_RANDOM", L"xy"}}, 5).exit_code, 0u);
    EXPECT_EQ(expand(L"{PID}", {}, 2).exit_code, ABORT_EXIT_CODE);
}

// There is no fallback for a missing argv[0]. The capacity is spelled out only because the extra
// arguments come after it.
TEST(path_template, program_without_argv0_aborts) {
    EXPECT_EQ(expand(L"{PROGRAM}", {}, 4096, {L"no_argv0"}).exit_code, ABORT_EXIT_CODE);
}

struct program_case {
    const char* name;
    const wchar_t* argv0;
    const wchar_t* base;
    const wchar_t* directory;
};

// The base drops a closing ".exe" in any case; ".ex" is too short to match, and ".exe" alone
// leaves nothing. The directory is the text before the last backslash, so "C:\Tool.exe" gives
// "C:", and without a backslash it is the whole of argv[0], extension included.
const program_case program_cases[] = {
    {"full_path", LR"(C:\Apps\Tool.Exe)", LR"(C:\Apps\Tool)", LR"(C:\Apps)"},
    {"bare_name", L"tool", L"tool", L"tool"},
    {"at_drive_root", LR"(C:\Tool.exe)", LR"(C:\Tool)", L"C:"},
    {"upper_case_extension", L"app.EXE", L"app", L"app.EXE"},
    {"short_extension_kept", L".ex", L".ex", L".ex"},
    {"extension_alone", L".exe", L"", L".exe"},
};

TEST(path_template, program_rows_give_base_and_directory_of_argv0) {
    for (const program_case& row : program_cases) {
        SCOPED_TRACE(row.name);
        const expansion result = expand_with_program(row.argv0, L"{PROGRAM}|{PROGRAM_BASE}|{PROGRAM_DIR}");
        ASSERT_TRUE(result.expanded);
        EXPECT_EQ(result.output, std::wstring(row.argv0) + L"|" + row.base + L"|" + row.directory);
    }
}

// Readings count units of 100 nanoseconds. The microsecond text is the reading divided by 10,
// modulo 1000000: 133456789012345678 gives 13345678901234567 and so "234567". The last digit is
// cut, not rounded, as 9999999 shows, and zeros fill the text up to six digits.
TEST(template_clock, readings_format_as_time_and_microseconds) {
    char text[TIME_TEXT_CHARS];
    format_time(133456789012345678ll, text);
    EXPECT_STREQ(text, "133456789012345678");
    format_time_us(133456789012345678ll, text);
    EXPECT_STREQ(text, "234567");
    format_time_us(1334567890000009ll, text);
    EXPECT_STREQ(text, "000000");
    format_time_us(9999999ll, text);
    EXPECT_STREQ(text, "999999");
}

TEST(template_clock, reads_the_system_time) {
    FILETIME before;
    GetSystemTimeAsFileTime(&before);
    const int64_t reading = read_template_clock();
    // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined. The reading was taken after this one, so it cannot be lower unless the clock is
    // set back.
    const int64_t earlier = static_cast<int64_t>((uint64_t(before.dwHighDateTime) << 32) | before.dwLowDateTime);
    EXPECT_GE(reading, earlier);
    EXPECT_LT(reading - earlier, 600000000ll);  // within a minute: the same clock, not another
}

// --- executable path canonicalisation ------------------------------------------------------

std::wstring canonical(std::wstring path, size_t capacity = OWN_PATH_CHARS) {
    // The path is rewritten in place, so it is copied into a buffer of the full capacity; it must
    // be shorter than that to leave room for its terminator.
    std::vector<wchar_t> buffer(capacity, 0);
    wcscpy(buffer.data(), path.c_str());
    canonicalize_module_path(buffer.data(), capacity);
    return buffer.data();
}

// Runs the directory shortening step alone, so tests can tell its effect from that of the whole
// canonicalisation.
std::wstring shortened(std::wstring path) {
    std::vector<wchar_t> buffer(OWN_PATH_CHARS, 0);
    wcscpy(buffer.data(), path.c_str());
    shorten_path_directory(buffer.data(), OWN_PATH_CHARS);
    return buffer.data();
}

struct prefix_case {
    const char* name;
    const wchar_t* path;
    const wchar_t* expected;
};

// A colon at index 5, right after "\\?\" and one character, marks a drive path; the character
// itself is not checked, so "1:" passes. For UNC the eight characters "\\?\UNC\" become "\\". A
// volume GUID path has no such short spelling and keeps its prefix.
const prefix_case prefix_cases[] = {
    {"drive_letter", LR"(\\?\C:\Apps\Tool.exe)", LR"(C:\Apps\Tool.exe)"},
    {"unc", LR"(\\?\UNC\server\share\Tool.exe)", LR"(\\server\share\Tool.exe)"},
    {"volume_guid_keeps_prefix", LR"(\\?\Volume{01234567-89ab}\Tool.exe)", LR"(\\?\Volume{01234567-89ab}\Tool.exe)"},
    {"only_index_5_is_tested", LR"(\\?\1:\x)", LR"(1:\x)"},
    {"plain_path_unchanged", LR"(C:\Apps\Tool.exe)", LR"(C:\Apps\Tool.exe)"},
    {"bare_prefix_unchanged", LR"(\\?\)", LR"(\\?\)"},
};

TEST(extended_prefix, is_removed_for_drive_and_unc_forms_only) {
    for (const prefix_case& row : prefix_cases) {
        SCOPED_TRACE(row.name);
        std::wstring buffer = row.path;
        // The zeros give the function a buffer with room behind the text. The comparison goes
        // through c_str() so that it stops at the first zero and ignores this padding.
        buffer.resize(64, L'\0');
        remove_extended_prefix(buffer.data());
        EXPECT_STREQ(buffer.c_str(), row.expected);
    }
}

TEST(canonical_path, extended_plain_and_short_forms_of_one_file_agree) {
    const long_named_copy copy(L"paths_probe.exe");
    const std::wstring path = copy.path;
    const std::wstring directory = copy.directory.path();
    // Only the directory takes its short form; the file name stays long, although it has a short
    // form too.
    const std::wstring expected = short_form(directory) + L"\\probe copy.exe";
    // On a volume without short names the short and long forms would be equal, and the comparisons
    // below would show nothing about shortening.
    ASSERT_NE(short_form(directory), directory) << "the volume should keep short names";
    EXPECT_EQ(canonical(path), expected);
    EXPECT_EQ(canonical(LR"(\\?\)" + path), expected);
    EXPECT_EQ(canonical(short_form(directory) + L"\\probe copy.exe"), expected);
}

TEST(canonical_path, unopenable_file_keeps_its_prefix_and_shortens_its_directory) {
    const long_named_copy copy(L"paths_probe.exe");
    const std::wstring path = copy.path;
    const std::wstring directory = copy.directory.path();
    // The directory exists but the file does not, so the file cannot be opened to resolve its
    // path. The prefix then stays, and the directory is still shortened with the prefix in front.
    const std::wstring missing = LR"(\\?\)" + directory + LR"(\missing file.exe)";
    const std::wstring result = canonical(missing);
    EXPECT_EQ(result, short_form(LR"(\\?\)" + directory) + LR"(\missing file.exe)");
    // rfind from position 0 can match only at the start, so this tests for a leading prefix.
    EXPECT_EQ(result.rfind(LR"(\\?\)", 0), 0u);
}

TEST(canonical_path, path_without_backslash_is_shortened_whole) {
    const long_named_copy copy(L"paths_probe.exe");
    const std::wstring path = copy.path;
    const std::wstring directory = copy.directory.path();
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    // A bare file name resolves against the current directory, so that has to be the copy's
    // directory while both short forms are taken.
    ASSERT_TRUE(SetCurrentDirectoryW(directory.c_str()));
    const std::wstring result = shortened(L"probe copy.exe");
    const std::wstring expected = short_form(L"probe copy.exe");
    // The current directory belongs to the whole process, and Windows does not remove a directory
    // that is in use as one, so it is restored before the checks and before the copy goes out of
    // scope.
    SetCurrentDirectoryW(previous);
    EXPECT_EQ(result, expected);
    EXPECT_NE(result, L"probe copy.exe");
    // A name that cannot be found has no short form and comes back unchanged.
    EXPECT_EQ(shortened(L"no such file.exe"), L"no such file.exe");
}

TEST(canonical_path, trailing_backslash_is_kept) {
    const long_named_copy copy(L"paths_probe.exe");
    const std::wstring path = copy.path;
    const std::wstring directory = copy.directory.path();
    // The file name after the last backslash is empty here, so the directory is shortened and the
    // backslash stays.
    EXPECT_EQ(shortened(directory + L"\\"), short_form(directory) + L"\\");
}

// The two forms need separate storage: asking for one must not overwrite the other, so pointers
// that callers already hold stay valid.
TEST(own_executable_path, each_form_is_cached_and_returned_as_the_same_pointer) {
    const wchar_t* resolved = get_own_executable_path(true);
    const wchar_t* plain = get_own_executable_path(false);
    EXPECT_EQ(get_own_executable_path(true), resolved);
    EXPECT_EQ(get_own_executable_path(false), plain);
    EXPECT_NE(resolved, plain);
    const std::wstring own = test_binary(L"paths_test.exe");
    // The plain form has only its directory shortened, while the resolved form goes through the
    // full canonicalisation.
    EXPECT_EQ(std::wstring(plain), shortened(own));
    EXPECT_EQ(std::wstring(resolved), canonical(own));
}

}  // namespace
