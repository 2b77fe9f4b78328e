// Support services: bounded strings, environment access and fatal exits, under Wine with real
// processes wherever an operation ends the process.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <string>

#include "harness/probe_protocol.h"
#include "harness/process.h"
#include "support/environment.h"
#include "support/profile_directory.h"
#include "support/shell_functions.h"

namespace {

std::wstring probe() { return test_binary(L"support_probe.exe"); }

// The platform's text as it comes, line end included: the launcher's stripping is under test.
std::string raw_system_text(DWORD code) {
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call store a pointer to its own allocation here,
    // hence the cast of the pointer's address and the LocalFree below. For a code without text the
    // length is 0 and the result is an empty string, which the test with 0x2AAAAAAA relies on.
    char* text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_FROM_SYSTEM,
                                  nullptr, code, 1033, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result(text, length);
    LocalFree(text);
    return result;
}

// --- bounded strings -----------------------------------------------------------------------

struct bounded_case {
    const char* name;
    const wchar_t* operation;
    // Decimal text, since it travels on the probe's command line. It counts the terminator, so a
    // capacity of 5 holds at most four characters.
    const wchar_t* capacity;
    // Placed in the buffer before the operation runs. An append extends it, while a copy must
    // replace it: "xyz" becomes "abcd", not "xyzabcd".
    const wchar_t* initial;
    const wchar_t* source;
    bool aborts;
    // Not compared when the row aborts, so those rows leave it empty.
    const char* expected;  // text|length printed by the probe
};

// Rows sit on both sides of the limit: with capacity 5, "ab" plus "cd" makes 4 characters and
// fits, "ab" plus "cde" makes 5 and leaves no room for the terminator. The probe allocates 8 units
// more than the capacity it passes on, so an overrun of one unit shows up as a normal exit with
// too long a text instead of heap damage.
const bounded_case bounded_cases[] = {
    {"copy_capacity_minus_one_fits", L"copy", L"5", L"xyz", L"abcd", false, "abcd|4"},
    {"copy_capacity_aborts", L"copy", L"5", L"", L"abcde", true, ""},
    {"copy_empty_into_one", L"copy", L"1", L"", L"", false, "|0"},
    {"append_combined_minus_one_fits", L"append", L"5", L"ab", L"cd", false, "abcd|4"},
    {"append_combined_capacity_aborts", L"append", L"5", L"ab", L"cde", true, ""},
    {"append_char_fits", L"append_char", L"5", L"abc", L"d", false, "abcd|4"},
    {"append_char_full_aborts", L"append_char", L"5", L"abcd", L"e", true, ""},
    {"widen_fits", L"widen", L"5", L"a", L"bcd", false, "abcd|4"},
    {"widen_overflow_aborts", L"widen", L"5", L"ab", L"cde", true, ""},
};

TEST(bounded_strings, fit_or_abort_at_the_boundary) {
    for (const bounded_case& row : bounded_cases) {
        SCOPED_TRACE(row.name);
        // Empty strings have to arrive as real arguments: the probe wants all five after its own
        // name and returns USAGE_EXIT_CODE if one is lost.
        process_result result = run_process(probe(), {L"bounded", row.operation, row.capacity, row.initial, row.source});
        if (row.aborts) {
            EXPECT_EQ(result.exit_code, ABORT_EXIT_CODE);
            // The probe prints only after the operation has returned, so an abort leaves no
            // output.
            EXPECT_EQ(result.out, "");
        } else {
            EXPECT_EQ(result.exit_code, 0u);
            EXPECT_EQ(result.out, std::string(row.expected) + "\n");
        }
    }
}

// The limit concerns the variable's name, not its value: 39 characters and a terminator take 40
// units. The 40-character name is not set in the child, and without the abort the probe would
// print "(null)" and exit with 0.
TEST(environment_names, thirty_nine_characters_are_read_forty_abort) {
    const std::wstring name39(39, L'N');
    const std::wstring name40(40, L'N');
    process_options options;
    options.environment[name39] = L"value39";
    process_result fits = run_process(probe(), {L"env_name", name39}, options);
    EXPECT_EQ(fits.exit_code, 0u);
    EXPECT_EQ(fits.out, "value39\n");
    process_result aborts = run_process(probe(), {L"env_name", name40}, options);
    EXPECT_EQ(aborts.exit_code, ABORT_EXIT_CODE);
}

// --- environment ---------------------------------------------------------------------------

TEST(environment, empty_value_reads_as_absent) {
    SetEnvironmentVariableW(L"TARVEN_TEST_EMPTY", L"");
    EXPECT_EQ(get_env_wide(L"TARVEN_TEST_EMPTY"), nullptr);
    EXPECT_EQ(get_env_narrow("TARVEN_TEST_EMPTY"), nullptr);
}

bool running_under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Needs a length of at least 1. Different marks at the two ends reveal a value that lost its start
// or its tail. The assertions leave only this helper, which must return void for them to compile.
void expect_value_read_whole(size_t length) {
    std::wstring value(length, L'v');
    value[0] = L'a';
    value[length - 1] = L'z';
    ASSERT_TRUE(SetEnvironmentVariableW(L"TARVEN_TEST_LONG", value.c_str()));
    const wchar_t* read = get_env_narrow("TARVEN_TEST_LONG");
    ASSERT_NE(read, nullptr);
    const std::wstring text = read;
    EXPECT_EQ(text.size(), value.size());
    // Compared as a boolean so that a failure does not print two strings of over 32,000 units.
    EXPECT_TRUE(text == value);
}

TEST(environment, long_value_is_returned_whole) {
    expect_value_read_whole(32766);
}

TEST(environment, value_of_32767_units_is_returned_whole) {
    if (running_under_wine()) {
        // Wine 8 fills a 32768-unit buffer with at most 32766 units (its length field counts
        // bytes in 16 bits) and reports success, so the longest value cannot be read whole there.
        GTEST_SKIP() << "Wine truncates a 32767-unit value read into 32768 units";
    }
    expect_value_read_whole(32767);
}

TEST(environment, null_value_removes_the_variable) {
    ASSERT_TRUE(set_env_narrow("TARVEN_TEST_REMOVED", L"present"));
    ASSERT_NE(get_env_narrow("TARVEN_TEST_REMOVED"), nullptr);
    EXPECT_STREQ(get_env_narrow("TARVEN_TEST_REMOVED"), L"present");
    set_env_narrow("TARVEN_TEST_REMOVED", nullptr);
    EXPECT_EQ(get_env_narrow("TARVEN_TEST_REMOVED"), nullptr);
    // Asks Windows directly, because get_env_narrow returns null for an empty variable too. With a
    // zero-sized buffer an empty variable would report 1, the room for its terminator; only a
    // missing one reports 0.
    EXPECT_EQ(GetEnvironmentVariableW(L"TARVEN_TEST_REMOVED", nullptr, 0), 0u);
}

// --- fatal exits ---------------------------------------------------------------------------

TEST(fatal_exits, fatal_error_writes_the_line_to_standard_output_and_exits_2) {
    process_result result = run_process(probe(), {L"fatal_error", L"Error, DLL entry point not found."});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "Error, DLL entry point not found.\n");
    EXPECT_EQ(result.err, "");
}

TEST(fatal_exits, fatal_system_error_adds_code_and_stripped_system_text) {
    const std::string text = raw_system_text(126);
    // Guards the subtraction below: on a shorter text size() - 2 would wrap around and substr
    // would throw.
    ASSERT_GE(text.size(), 2u);
    ASSERT_EQ(text.substr(text.size() - 2), "\r\n") << "the platform's text should end in CR LF";
    process_result result = run_process(probe(), {L"fatal_system_error", L"Error, load DLL.", L"126"});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.err, "Error, load DLL. ([Error 126] " + text.substr(0, text.size() - 2) + ")\n");
    EXPECT_EQ(result.out, "");
}

TEST(fatal_exits, fatal_system_error_without_system_text_keeps_the_format) {
    // Precondition: if the platform had a text for this code, the fallback wording would not be
    // exercised.
    ASSERT_EQ(raw_system_text(0x2AAAAAAA), "");
    process_result result = run_process(probe(), {L"fatal_system_error", L"Error, couldn't launch child", L"0x2AAAAAAA"});
    EXPECT_EQ(result.exit_code, 2u);
    // 715827882 is 0x2AAAAAAA in decimal; the probe parses the code with base 0, so the
    // hexadecimal prefix is accepted.
    EXPECT_EQ(result.err, "Error, couldn't launch child ([Error 715827882] no system message for this code)\n");
}

TEST(fatal_exits, fatal_system_error_prints_the_code_signed) {
    process_result result = run_process(probe(), {L"fatal_system_error", L"Error, load DLL.", L"0xC0000005"});
    EXPECT_EQ(result.exit_code, 2u);
    // 0xC0000005 is 3221225477 unsigned, and less 4294967296 that gives -1073741819. Searching
    // backwards from position 0 can only match at the start, so this checks the prefix and leaves
    // the system text open.
    EXPECT_EQ(result.err.rfind("Error, load DLL. ([Error -1073741819] ", 0), 0u) << result.err;
}

TEST(fatal_exits, fatal_template_error_names_the_template_and_aborts) {
    process_result result = run_process(probe(), {L"fatal_template_error", LR"({TEMP}\onefile_{NOPE})"});
    EXPECT_EQ(result.exit_code, ABORT_EXIT_CODE);
    // The whole template is quoted, not just the unknown name. The line end is a separate literal
    // because a raw string would keep \n as two characters.
    EXPECT_EQ(result.err, R"(Error, couldn't runtime expand spec '{TEMP}\onefile_{NOPE}'.)" "\n");
    EXPECT_EQ(result.out, "");
}

// The launcher takes CommandLineToArgvW from where shell32's export table leads (under Wine,
// shcore): it must split every command line exactly as shell32's own export does.
TEST(shell_functions, the_command_line_splitter_splits_as_shell32_does) {
    struct split_case {
        const char* name;
        const wchar_t* line;
    };
    const split_case cases[] = {
        {"plain_words", L"tool.exe one two"},
        {"quoted_spaces", LR"("C:\Program Files\tool.exe" "two words" plain)"},
        {"backslashes_before_a_quote", LR"(tool a\\\"b "c\\" d\)"},
        {"empty_argument", LR"(tool "" end)"},
        {"tabs_and_doubled_quotes", L"tool \"a\"\"b\"\tc"},
        {"outside_ascii", L"tool \u00e9t\u00e9 \U0001F600"},
    };
    for (const split_case& row : cases) {
        SCOPED_TRACE(row.name);
        int ours_count = -1;
        int shells_count = -1;
        wchar_t** ours = shell_command_line_to_argv(row.line, &ours_count);
        wchar_t** shells = CommandLineToArgvW(row.line, &shells_count);
        ASSERT_NE(ours, nullptr);
        ASSERT_NE(shells, nullptr);
        // Must stop the test on a mismatch, since the loop indexes both arrays by one count.
        ASSERT_EQ(ours_count, shells_count);
        for (int i = 0; i < ours_count; ++i) EXPECT_STREQ(ours[i], shells[i]) << "element " << i;
        // The pointers and the strings they refer to share one allocation, so a single LocalFree
        // per array releases everything.
        LocalFree(ours);
        LocalFree(shells);
    }
}

// The profile directory that opens the directory registry is the folder "{HOME}" names.
TEST(profile_directory, each_way_to_the_token_gives_the_folder_the_shell_gives) {
    wchar_t from_shell[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, from_shell), S_OK);
    const struct {
        const char* way;
        bool (*read)(wchar_t*, size_t);
    } ways[] = {
        {"the profile list", read_listed_profile_directory},
        {"userenv", query_userenv_profile_directory},
        {"the first that gives it", get_token_profile_directory},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.way);
        wchar_t from_token[4096];
        ASSERT_TRUE(way.read(from_token, 4096));
        EXPECT_STREQ(from_token, from_shell);
        // One unit short of the folder and its terminator: nothing cut short is given.
        const size_t just_too_small = wcslen(from_shell);
        EXPECT_FALSE(way.read(from_token, just_too_small));
        EXPECT_FALSE(way.read(from_token, 4));
    }
}

// The list's value as the registry may store it: terminated once, several times or not at all,
// with variables to expand or without, and of a type that is no text.
TEST(profile_directory, the_listed_value_gives_its_text_whatever_its_terminators_and_expanded_where_asked) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"TARVEN_TEST_PROFILE_DRIVE", L"D:"));
    const struct {
        const char* name;
        DWORD type;
        std::wstring stored;  // the data's code units, terminators included
        size_t capacity;
        const wchar_t* expected;  // null: no folder
    } cases[] = {
        {"terminated", REG_SZ, std::wstring(L"C:\\users\\me\0", 12), 64, L"C:\\users\\me"},
        {"unterminated", REG_SZ, L"C:\\users\\me", 64, L"C:\\users\\me"},
        {"twice terminated", REG_SZ, std::wstring(L"C:\\users\\me\0\0", 13), 64, L"C:\\users\\me"},
        {"plain text keeps its percent signs", REG_SZ, L"%TARVEN_TEST_PROFILE_DRIVE%\\me", 64,
         L"%TARVEN_TEST_PROFILE_DRIVE%\\me"},
        {"expanded", REG_EXPAND_SZ, std::wstring(L"%TARVEN_TEST_PROFILE_DRIVE%\\Users\\me\0", 37), 64,
         L"D:\\Users\\me"},
        {"exactly fits", REG_SZ, L"C:\\users\\me", 12, L"C:\\users\\me"},
        {"one unit short", REG_SZ, L"C:\\users\\me", 11, nullptr},
        {"expanded beyond the room", REG_EXPAND_SZ, L"%TARVEN_TEST_PROFILE_DRIVE%\\a", 5, nullptr},
        {"empty", REG_SZ, L"", 64, nullptr},
        {"terminator only", REG_SZ, std::wstring(1, L'\0'), 64, nullptr},
        {"not text", REG_DWORD, L"ab", 64, nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::wstring data = row.stored + L"padding";  // what follows the value must not be taken
        wchar_t folder[64] = L"untouched";
        const bool taken = take_profile_folder_value(row.type, data.data(), row.stored.size() * sizeof(wchar_t),
                                                     data.size(), folder, row.capacity);
        if (row.expected == nullptr) {
            EXPECT_FALSE(taken) << "gave " << testing::PrintToString(std::wstring(folder));
        } else {
            ASSERT_TRUE(taken);
            EXPECT_STREQ(folder, row.expected);
        }
    }
    SetEnvironmentVariableW(L"TARVEN_TEST_PROFILE_DRIVE", nullptr);
}

}  // namespace
