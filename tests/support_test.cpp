// Support services, executable paths and role detection, under Wine with real processes
// wherever an operation ends the process.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness/process.h"
#include "paths/executable_path.h"
#include "support/environment.h"
#include "support/profile_directory.h"
#include "support/shell_functions.h"

namespace {

constexpr DWORD ABORT_EXIT_CODE = 3;  // what the runtime's abort ends a process with

std::wstring probe() { return test_binary(L"support_probe.exe"); }


// The platform's text as it comes, line end included: the launcher's stripping is under test.
std::string raw_system_text(DWORD code) {
    char* text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_FROM_SYSTEM,
                                  nullptr, code, 1033, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result(text, length);
    LocalFree(text);
    return result;
}

std::wstring short_form(const std::wstring& path) {
    wchar_t buffer[4096];
    DWORD length = GetShortPathNameW(path.c_str(), buffer, 4096);
    return length == 0 ? path : std::wstring(buffer, length);
}

std::wstring canonical(std::wstring path, size_t capacity = OWN_PATH_CHARS) {
    std::vector<wchar_t> buffer(capacity, 0);
    wcscpy(buffer.data(), path.c_str());
    canonicalize_module_path(buffer.data(), capacity);
    return buffer.data();
}

std::wstring shortened(std::wstring path) {
    std::vector<wchar_t> buffer(OWN_PATH_CHARS, 0);
    wcscpy(buffer.data(), path.c_str());
    shorten_path_directory(buffer.data(), OWN_PATH_CHARS);
    return buffer.data();
}

// A directory with a long name holding a copy of the probe, so short forms differ from long ones.
std::wstring long_named_probe_copy() {
    static std::wstring copy;
    if (copy.empty()) {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        std::wstring directory = std::wstring(temp) + L"tarven Long Directory Name " +
                                 std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(directory.c_str(), nullptr);
        copy = directory + L"\\probe copy.exe";
        CopyFileW(probe().c_str(), copy.c_str(), FALSE);
    }
    return copy;
}

// --- bounded strings -----------------------------------------------------------------------

struct bounded_case {
    const char* name;
    const wchar_t* operation;
    const wchar_t* capacity;
    const wchar_t* initial;
    const wchar_t* source;
    bool aborts;
    const char* expected;  // text|length printed by the probe
};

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

class bounded_strings : public testing::TestWithParam<bounded_case> {};

TEST_P(bounded_strings, fit_or_abort_at_the_boundary) {
    const bounded_case& row = GetParam();
    process_result result = run_process(probe(), {L"bounded", row.operation, row.capacity, row.initial, row.source});
    if (row.aborts) {
        EXPECT_EQ(result.exit_code, ABORT_EXIT_CODE);
        EXPECT_EQ(result.out, "");
    } else {
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_EQ(result.out, std::string(row.expected) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(rows, bounded_strings, testing::ValuesIn(bounded_cases),
                         [](const auto& info) { return std::string(info.param.name); });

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

void expect_value_read_whole(size_t length) {
    std::wstring value(length, L'v');
    value[0] = L'a';
    value[length - 1] = L'z';
    ASSERT_TRUE(SetEnvironmentVariableW(L"TARVEN_TEST_LONG", value.c_str()));
    const wchar_t* read = get_env_narrow("TARVEN_TEST_LONG");
    ASSERT_NE(read, nullptr);
    const std::wstring text = read;
    EXPECT_EQ(text.size(), value.size());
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
    ASSERT_GE(text.size(), 2u);
    ASSERT_EQ(text.substr(text.size() - 2), "\r\n") << "the platform's text should end in CR LF";
    process_result result = run_process(probe(), {L"fatal_system_error", L"Error, load DLL.", L"126"});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.err, "Error, load DLL. ([Error 126] " + text.substr(0, text.size() - 2) + ")\n");
    EXPECT_EQ(result.out, "");
}

TEST(fatal_exits, fatal_system_error_without_system_text_keeps_the_format) {
    ASSERT_EQ(raw_system_text(0x2AAAAAAA), "");
    process_result result = run_process(probe(), {L"fatal_system_error", L"Error, couldn't launch child", L"0x2AAAAAAA"});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.err, "Error, couldn't launch child ([Error 715827882] no system message for this code)\n");
}

TEST(fatal_exits, fatal_system_error_prints_the_code_signed) {
    process_result result = run_process(probe(), {L"fatal_system_error", L"Error, load DLL.", L"0xC0000005"});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.err.rfind("Error, load DLL. ([Error -1073741819] ", 0), 0u) << result.err;
}

TEST(fatal_exits, fatal_template_error_names_the_template_and_aborts) {
    process_result result = run_process(probe(), {L"fatal_template_error", L"{TEMP}\\onefile_{NOPE}"});
    EXPECT_EQ(result.exit_code, ABORT_EXIT_CODE);
    EXPECT_EQ(result.err, "Error, couldn't runtime expand spec '{TEMP}\\onefile_{NOPE}'.\n");
    EXPECT_EQ(result.out, "");
}

// --- executable path canonicalisation ------------------------------------------------------

struct prefix_case {
    const char* name;
    const wchar_t* path;
    const wchar_t* expected;
};

const prefix_case prefix_cases[] = {
    {"drive_letter", L"\\\\?\\C:\\Apps\\Tool.exe", L"C:\\Apps\\Tool.exe"},
    {"unc", L"\\\\?\\UNC\\server\\share\\Tool.exe", L"\\\\server\\share\\Tool.exe"},
    {"volume_guid_keeps_prefix", L"\\\\?\\Volume{01234567-89ab}\\Tool.exe", L"\\\\?\\Volume{01234567-89ab}\\Tool.exe"},
    {"only_index_5_is_tested", L"\\\\?\\1:\\x", L"1:\\x"},
    {"plain_path_unchanged", L"C:\\Apps\\Tool.exe", L"C:\\Apps\\Tool.exe"},
    {"bare_prefix_unchanged", L"\\\\?\\", L"\\\\?\\"},
};

class extended_prefix : public testing::TestWithParam<prefix_case> {};

TEST_P(extended_prefix, is_removed_for_drive_and_unc_forms_only) {
    std::wstring buffer = GetParam().path;
    buffer.resize(64, L'\0');
    remove_extended_prefix(buffer.data());
    EXPECT_STREQ(buffer.c_str(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(rows, extended_prefix, testing::ValuesIn(prefix_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(canonical_path, extended_plain_and_short_forms_of_one_file_agree) {
    const std::wstring path = long_named_probe_copy();
    const std::wstring directory = path.substr(0, path.find_last_of(L'\\'));
    const std::wstring expected = short_form(directory) + L"\\probe copy.exe";
    ASSERT_NE(short_form(directory), directory) << "the volume should keep short names";
    EXPECT_EQ(canonical(path), expected);
    EXPECT_EQ(canonical(L"\\\\?\\" + path), expected);
    EXPECT_EQ(canonical(short_form(directory) + L"\\probe copy.exe"), expected);
}

TEST(canonical_path, unopenable_file_keeps_its_prefix_and_shortens_its_directory) {
    const std::wstring path = long_named_probe_copy();
    const std::wstring directory = path.substr(0, path.find_last_of(L'\\'));
    const std::wstring missing = L"\\\\?\\" + directory + L"\\missing file.exe";
    const std::wstring result = canonical(missing);
    EXPECT_EQ(result, short_form(L"\\\\?\\" + directory) + L"\\missing file.exe");
    EXPECT_EQ(result.rfind(L"\\\\?\\", 0), 0u);
}

TEST(canonical_path, path_without_backslash_is_shortened_whole) {
    const std::wstring path = long_named_probe_copy();
    const std::wstring directory = path.substr(0, path.find_last_of(L'\\'));
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(directory.c_str()));
    const std::wstring result = shortened(L"probe copy.exe");
    const std::wstring expected = short_form(L"probe copy.exe");
    SetCurrentDirectoryW(previous);
    EXPECT_EQ(result, expected);
    EXPECT_NE(result, L"probe copy.exe");
    EXPECT_EQ(shortened(L"no such file.exe"), L"no such file.exe");
}

TEST(canonical_path, trailing_backslash_is_kept) {
    const std::wstring path = long_named_probe_copy();
    const std::wstring directory = path.substr(0, path.find_last_of(L'\\'));
    EXPECT_EQ(shortened(directory + L"\\"), short_form(directory) + L"\\");
}

TEST(own_executable_path, each_form_is_cached_and_returned_as_the_same_pointer) {
    const wchar_t* resolved = get_own_executable_path(true);
    const wchar_t* plain = get_own_executable_path(false);
    EXPECT_EQ(get_own_executable_path(true), resolved);
    EXPECT_EQ(get_own_executable_path(false), plain);
    EXPECT_NE(resolved, plain);
    const std::wstring own = test_binary(L"support_test.exe");
    EXPECT_EQ(std::wstring(plain), shortened(own));
    EXPECT_EQ(std::wstring(resolved), canonical(own));
}

// --- role detection ------------------------------------------------------------------------

std::map<std::string, std::string> parse_lines(const std::string& text) {
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        size_t equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return values;
}

process_options with_stale_run(std::optional<std::wstring> parent) {
    process_options options;
    options.environment[L"TARVEN_ONEFILE_PARENT"] = parent;
    options.environment[L"TARVEN_ONEFILE_START"] = L"133456789012345678";
    options.environment[L"TARVEN_ONEFILE_TIME_US"] = L"123456";
    options.environment[L"TARVEN_ONEFILE_RANDOM"] = L"staleRANDOM";
    return options;
}

void expect_parent(const process_result& result, const char* row) {
    auto values = parse_lines(result.out);
    EXPECT_EQ(result.exit_code, 0u) << row;
    EXPECT_EQ(values["role"], "parent") << row;
    EXPECT_EQ(values["TARVEN_ONEFILE_PARENT"], values["pid"]) << row;
    EXPECT_EQ(values["TARVEN_ONEFILE_START"], "(null)") << row;
    EXPECT_EQ(values["TARVEN_ONEFILE_TIME_US"], "(null)") << row;
    EXPECT_EQ(values["TARVEN_ONEFILE_RANDOM"], "(null)") << row;
    EXPECT_EQ(result.err, "") << row;
}

TEST(role_detection, anything_but_a_live_process_of_this_executable_makes_a_parent) {
    running_process ended = start_process(probe(), {L"sleep", L"0"});
    ASSERT_EQ(ended.wait(), 0u);
    const std::wstring dead_id = std::to_wstring(ended.id);
    const std::wstring other_executable = std::to_wstring(GetCurrentProcessId());
    const struct {
        const char* name;
        std::optional<std::wstring> value;
    } rows[] = {
        {"absent", std::nullopt},
        {"empty", L""},
        {"trailing_text", L"12x"},
        {"hexadecimal", L"0x1A"},
        {"beyond_32_bits", L"2147483648"},
        {"far_beyond_32_bits", L"99999999999999999999"},
        {"dead_process", dead_id},
        {"other_executable", other_executable},
    };
    for (const auto& row : rows) {
        expect_parent(run_process(probe(), {L"role"}, with_stale_run(row.value)), row.name);
    }
}

void expect_child(const std::wstring& role_program, const std::wstring& parent_text, const char* row) {
    process_result result = run_process(role_program, {L"role"}, with_stale_run(parent_text));
    auto values = parse_lines(result.out);
    EXPECT_EQ(values["role"], "child") << row << "\n" << result.out;
    // A child keeps what its parent published.
    EXPECT_EQ(values["TARVEN_ONEFILE_PARENT"], narrow_utf8(parent_text)) << row;
    EXPECT_EQ(values["TARVEN_ONEFILE_RANDOM"], "staleRANDOM") << row;
}

TEST(role_detection, a_live_process_of_this_executable_makes_a_child) {
    running_process parent = start_process(probe(), {L"sleep", L"60000"});
    const std::wstring id = std::to_wstring(parent.id);
    expect_child(probe(), id, "same_path");
    expect_child(probe(), L" " + id, "leading_space");
    expect_child(probe(), L"+" + id, "leading_plus");
}

TEST(role_detection, other_forms_of_the_path_name_the_same_executable) {
    const std::wstring path = long_named_probe_copy();
    const std::wstring directory = path.substr(0, path.find_last_of(L'\\'));
    running_process extended = start_process(L"\\\\?\\" + path, {L"sleep", L"60000"});
    expect_child(path, std::to_wstring(extended.id), "extended_prefix");
    running_process short_named = start_process(short_form(directory) + L"\\probe copy.exe", {L"sleep", L"60000"});
    expect_child(path, std::to_wstring(short_named.id), "short_directory");
    // The same program in another place is another executable.
    running_process original = start_process(probe(), {L"sleep", L"60000"});
    expect_parent(run_process(path, {L"role"}, with_stale_run(std::to_wstring(original.id))), "copy_elsewhere");
}

// The launcher takes CommandLineToArgvW from where shell32's export table leads (under Wine,
// shcore): it must split every command line exactly as shell32's own export does.
TEST(shell_functions, the_command_line_splitter_splits_as_shell32_does) {
    struct row {
        const char* label;
        std::wstring line;
    };
    const std::vector<row> rows = {
        {"plain words", L"tool.exe one two"},
        {"quoted spaces", L"\"C:\\Program Files\\tool.exe\" \"two words\" plain"},
        {"backslashes before a quote", L"tool a\\\\\\\"b \"c\\\\\" d\\"},
        {"an empty argument", L"tool \"\" end"},
        {"tabs and doubled quotes", L"tool \"a\"\"b\"\tc"},
        {"outside ASCII", L"tool \u00e9t\u00e9 \U0001F600"},
    };
    for (const row& row : rows) {
        SCOPED_TRACE(row.label);
        int ours_count = -1;
        int shells_count = -1;
        wchar_t** ours = shell_command_line_to_argv(row.line.c_str(), &ours_count);
        wchar_t** shells = CommandLineToArgvW(row.line.c_str(), &shells_count);
        ASSERT_NE(ours, nullptr);
        ASSERT_NE(shells, nullptr);
        ASSERT_EQ(ours_count, shells_count);
        for (int i = 0; i < ours_count; ++i) EXPECT_STREQ(ours[i], shells[i]) << "element " << i;
        LocalFree(ours);
        LocalFree(shells);
    }
}

// The profile directory that opens the directory registry is the folder "{HOME}" names.
TEST(profile_directory, the_token_gives_the_folder_the_shell_gives) {
    wchar_t from_token[4096];
    wchar_t from_shell[MAX_PATH];
    ASSERT_TRUE(get_token_profile_directory(from_token, 4096));
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, from_shell), S_OK);
    EXPECT_STREQ(from_token, from_shell);
    wchar_t too_small[4];
    EXPECT_FALSE(get_token_profile_directory(too_small, 4));
}

}  // namespace
