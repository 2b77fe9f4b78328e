// Child process management: the quoting against the platform's splitter, and the supervision,
// cleanup and console events of a real launcher process (the child probe) with a real child.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child/command_line.h"
#include "cleanup/console_events.h"
#include "cleanup/run_cleanup.h"
#include "harness/console_event.h"
#include "harness/probe_protocol.h"
#include "harness/process.h"
#include "harness/scratch_directory.h"
#include "harness/wine_host.h"

namespace {

constexpr ULONGLONG DELETION_RETRY_MS = 20 * 100;
constexpr ULONGLONG CHILD_GRACE_MS = 5000;
// Console close: the system ends the launcher 5 s after the event, so the child's grace
// leaves room for its termination and the deletion.
constexpr ULONGLONG CONSOLE_CLOSE_GRACE_MS = 2500;
constexpr ULONGLONG CONSOLE_CLOSE_LIMIT_MS = 5000;
// Logoff, shutdown and the session window's end: the application keeps about 4.5 s.
constexpr ULONGLONG SESSION_END_GRACE_MS = 4500;


std::wstring command_line_text() { return child_command_line; }

std::vector<std::wstring> split_command_line(const std::wstring& line) {
    int count = 0;
    wchar_t** split = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> result;
    for (int i = 0; split != nullptr && i < count; ++i) result.push_back(split[i]);
    LocalFree(split);
    return result;
}

// --- files -------------------------------------------------------------------------------

std::wstring extended(const std::wstring& path) { return L"\\\\?\\" + path; }

bool exists(const std::wstring& path) {
    return GetFileAttributesW(extended(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void write_file(const std::wstring& path, const std::string& content, DWORD attributes = 0) {
    HANDLE file = CreateFileW(extended(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              attributes, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << narrow_utf8(path);
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
}

std::string read_file(const std::wstring& path) {
    HANDLE file = CreateFileW(extended(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    char buffer[4096];
    DWORD got = 0;
    ReadFile(file, buffer, sizeof buffer, &got, nullptr);
    CloseHandle(file);
    return std::string(buffer, got);
}

// A small extracted tree: files at two levels.
void fill_target(const std::wstring& target) {
    CreateDirectoryW(target.c_str(), nullptr);
    write_file(target + L"\\app.dll", "library");
    CreateDirectoryW((target + L"\\data").c_str(), nullptr);
    write_file(target + L"\\data\\one.txt", "one");
    write_file(target + L"\\data\\two.txt", "two");
}

// More files than a cleanup deletes by itself before its helper threads take over: `count`
// files in three directories, every seventh read-only.
void add_many_files(const std::wstring& target, int count) {
    const std::wstring directories[] = {target, target + L"\\data", target + L"\\data\\many"};
    for (const std::wstring& directory : directories) CreateDirectoryW(extended(directory).c_str(), nullptr);
    for (int i = 0; i < count; ++i) {
        write_file(directories[i % 3] + L"\\file_" + std::to_wstring(i) + L".txt", std::string(i % 50, 'm'),
                   i % 7 == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
    }
}

// Trees without and with enough files for the cleanup's helpers: more than its attempts would
// delete by themselves, one helper-less share each, within the retries.
struct tree_size {
    const char* name;
    int extra_files;
};
const tree_size TREE_SIZES[] = {{"few_files", 0}, {"files_for_the_helpers", 1000}};

// --- the probe -----------------------------------------------------------------------------

std::wstring probe() { return test_binary(L"child_probe.exe"); }

std::vector<std::wstring> run_arguments(const std::wstring& target, DWORD code, DWORD sleep_ms,
                                        const std::wstring& options,
                                        const std::vector<std::wstring>& extra = {}) {
    std::vector<std::wstring> arguments = {L"run", target, std::to_wstring(code),
                                           std::to_wstring(sleep_ms), options.empty() ? L"-" : options};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// The child's report: its argument vector and the published variables, one "key=value" a line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string reported(const std::string& out, const std::string& key) {
    for (const std::string& line : lines_of(out)) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return "(missing)";
}

// Waits for the child's process id file; returns a handle that keeps the child's exit code.
HANDLE wait_for_child(const std::wstring& pid_file, HANDLE launcher) {
    for (int i = 0; i < 3000 && WaitForSingleObject(launcher, 0) == WAIT_TIMEOUT; ++i) {
        const std::string text = read_file(pid_file);
        if (!text.empty()) {
            return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, std::stoul(text));
        }
        Sleep(10);
    }
    return nullptr;
}

// Starts the probe as a supervising launcher and waits for its child's process id file; `child`
// gets a handle to the child, or nullptr when none ran. A run whose child start Wine refused is
// announced and made once more.
running_process start_supervising(const std::vector<std::wstring>& arguments, const std::wstring& pid_file,
                                  HANDLE* child) {
    for (int attempt = 1;; ++attempt) {
        running_process launcher = start_process(probe(), arguments);
        *child = wait_for_child(pid_file, launcher.process);
        if (*child != nullptr || attempt == 2 || !child_start_refused(launcher.wait(0), launcher.error_output())) {
            return launcher;
        }
        announce_repeated_run(probe(), launcher.error_output());
    }
}

// Milliseconds from the end of the first process to the end of the second, as the platform
// recorded them; both must have ended.
ULONGLONG ms_between_ends(HANDLE first, HANDLE second) {
    FILETIME created, first_exit, second_exit, kernel, user;
    if (!GetProcessTimes(first, &created, &first_exit, &kernel, &user) ||
        !GetProcessTimes(second, &created, &second_exit, &kernel, &user)) {
        throw harness_error("GetProcessTimes failed: " + std::to_string(GetLastError()));
    }
    const auto ticks = [](const FILETIME& time) { return (ULONGLONG(time.dwHighDateTime) << 32) | time.dwLowDateTime; };
    const ULONGLONG from = ticks(first_exit), to = ticks(second_exit);
    return to > from ? (to - from) / 10000 : 0;
}

// The system time in the platform's 100-ns units, as process end times are recorded.
ULONGLONG system_time_now() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return (ULONGLONG(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// Milliseconds from a moment of system_time_now to the end of the process, as the platform
// recorded it: the test's own slowness in seeing the end stays out of the figure.
ULONGLONG ms_until_end(ULONGLONG from, HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        throw harness_error("GetProcessTimes failed: " + std::to_string(GetLastError()));
    }
    const ULONGLONG to = (ULONGLONG(exited.dwHighDateTime) << 32) | exited.dwLowDateTime;
    return to > from ? (to - from) / 10000 : 0;
}

// --- command line --------------------------------------------------------------------------

struct quoting_case {
    const char* name;
    std::wstring argument;
    std::wstring appended;
};

TEST(command_line, arguments_are_appended_verbatim_or_quoted) {
    const quoting_case cases[] = {
        {"plain", L"hello", L"hello"},
        {"path_without_trigger", LR"(D:\data\in.txt)", LR"(D:\data\in.txt)"},
        {"lone_backslash", LR"(\)", LR"(\)"},
        {"trailing_backslash_unquoted", LR"(end\)", LR"(end\)"},
        {"space", L"two words", LR"("two words")"},
        {"inner_quotes", LR"(say "hi")", LR"("say \"hi\"")"},
        {"lone_quote", LR"(")", LR"("\"")"},
        {"backslash_before_quote", LR"(a\"b)", LR"("a\\\"b")"},
        {"two_backslashes_before_final_quote", LR"(a\\")", LR"("a\\\\\"")"},
        {"backslashes_before_other_character", LR"(x\\y z)", LR"("x\\y z")"},
        {"trailing_backslash_quoted", LR"(D:\My Files\)", LR"("D:\My Files\\")"},
        {"tab", L"a\tb", L"\"a\tb\""},
        {"line_feed", L"a\nb", L"\"a\nb\""},
        {"vertical_tab", L"a\vb", L"\"a\vb\""},
        {"only_spaces", L"   ", L"\"   \""},
        {"empty", L"", L"\"\""},
    };
    for (const quoting_case& row : cases) {
        SCOPED_TRACE(row.name);
        clear_child_command_line();
        append_command_line_argument(row.argument.c_str());
        EXPECT_EQ(command_line_text(), row.appended);
        const std::vector<std::wstring> split = split_command_line(L"program " + command_line_text());
        ASSERT_EQ(split.size(), 2u);
        EXPECT_EQ(split[1], row.argument);
    }
}

TEST(command_line, first_element_becomes_the_module_path_and_the_rest_keep_their_places) {
    wcscpy(own_module_path, LR"(D:\Program Files\Tool\tool.exe)");
    std::vector<std::wstring> elements = {L"typed", L"two words", L"plain", L"", L"end\\"};
    std::vector<wchar_t*> vector;
    for (std::wstring& element : elements) vector.push_back(element.data());
    join_child_command_line(static_cast<int>(vector.size()), vector.data());
    EXPECT_EQ(command_line_text(), LR"("D:\Program Files\Tool\tool.exe" "two words" plain "" end\)");
    EXPECT_EQ(vector[0], own_module_path);
}

TEST(command_line, generated_tricky_arguments_come_back_from_the_platform_splitter) {
    const std::wstring pieces[] = {L"a", L"Z", L" ", L"\t", L"\"", L"\\", L"\\\\", L"\\\\\\",
                                   L"\\\"", L"\n", L"\v", L"\u00e9", L"\u4e2d", L"\U0001F600", L"-"};
    std::mt19937 generator(20240611);
    std::uniform_int_distribution<size_t> length(0, 8);
    std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
    std::vector<std::wstring> arguments = {L"program"};
    for (int i = 0; i < 400; ++i) {
        std::wstring argument;
        for (size_t n = length(generator); n > 0; --n) argument += pieces[piece(generator)];
        arguments.push_back(argument);
    }
    std::vector<wchar_t*> vector;
    std::vector<std::wstring> copies = arguments;
    for (std::wstring& copy : copies) vector.push_back(copy.data());
    join_child_command_line(static_cast<int>(vector.size()), vector.data());

    const std::vector<std::wstring> split = split_command_line(command_line_text());
    ASSERT_EQ(split.size(), arguments.size());
    EXPECT_EQ(split[0], own_module_path);
    for (size_t i = 1; i < arguments.size(); ++i) {
        EXPECT_EQ(split[i], arguments[i]) << "argument " << i << ": " << narrow_utf8(arguments[i]);
    }
}

// A line is told to name only the program where the platform's splitter surely gives it one
// element, which the module path replaces; every other line is left to the splitter.
TEST(command_line, a_line_naming_only_the_program_is_told_without_the_splitter) {
    struct line_case {
        const char* name;
        std::wstring line;
        bool program_alone;
    };
    const line_case cases[] = {
        {"empty", L"", true},
        {"bare_name", L"tool", true},
        {"bare_path", LR"(C:\x\tool.exe)", true},
        {"bare_name_then_separators", L"tool \t  ", true},
        {"quoted_name_with_spaces", LR"("C:\Program Files\tool.exe")", true},
        {"quoted_name_then_separators", L"\"a b\" \t", true},
        {"empty_quoted_name", L"\"\"", true},
        {"bare_name_and_an_argument", L"tool x", false},
        {"quoted_name_and_an_argument", L"\"a b\" x", false},
        {"text_straight_after_the_closing_quote", L"\"a b\"x", false},
        {"backslash_before_the_closing_quote", L"\"a\\\" b\"", false},
        {"empty_argument", L"tool \"\"", false},
        {"leading_space", L" tool", false},
        {"unclosed_quote", L"\"a b", false},
        {"quote_inside_a_bare_name", L"to\"ol", false},
        {"line_feed_inside_a_bare_name", L"to\nol", false},
        {"vertical_tab_after_the_name", L"tool\v", false},
    };
    for (const line_case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(names_only_the_program(row.line.c_str()), row.program_alone);
        if (row.program_alone) {
            EXPECT_EQ(split_command_line(row.line).size(), 1u);
        }
    }
}

// A line that the length bound lets through unbuilt is refused nowhere later, so the bound must
// hold for the lines that grow most when split and joined again: quotes and backslashes that
// the quoting doubles, empty arguments, an argument straight after a quoted program name, runs
// of separators that shrink. Each line is split by the platform and joined again.
TEST(command_line, length_bound_holds_for_lines_that_grow_most_when_joined_again) {
    const std::wstring pieces[] = {L"\"", L"\\\"", L"\\\\\"", L"\\", L"\"\"", L" ", L"\t", L"  ",
                                   L"a", L"\\\\", L"\"\" ", L"\u00e9"};
    const std::wstring starts[] = {L"program ", L"\"pro gram\"", L"\"pro gram\"x ", L"program\t", L""};
    wcscpy(own_module_path, LR"(C:\tool.exe)");  // short: the module path's share leaves no slack
    std::mt19937 generator(20261221);
    std::uniform_int_distribution<size_t> length(0, 300);
    std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
    std::uniform_int_distribution<size_t> start(0, std::size(starts) - 1);
    // The fastest growth known: each escaped quote and its separator, three characters, come
    // back as five.
    auto repeated = [](const std::wstring& text, size_t times) {
        std::wstring result;
        while (times-- > 0) result += text;
        return result;
    };
    std::vector<std::wstring> lines = {L"program " + repeated(L"\\\" ", 300),
                                       L"\"pro gram\"\\\" " + repeated(L"\"\" \\\" ", 200)};
    for (int i = 0; i < 2000; ++i) {
        std::wstring line = starts[start(generator)];
        for (size_t n = length(generator); n > 0; --n) line += pieces[piece(generator)];
        lines.push_back(line);
    }
    size_t widest_growth_percent = 0;
    for (const std::wstring& line : lines) {
        int count = 0;
        wchar_t** split = CommandLineToArgvW(line.c_str(), &count);
        ASSERT_NE(split, nullptr);
        ASSERT_TRUE(join_child_command_line(count, split));
        LocalFree(split);
        const size_t joined = command_line_text().size();
        const size_t bound = child_command_line_length_bound(line.size(), wcslen(own_module_path));
        ASSERT_LE(joined, bound) << "line of " << line.size() << ", beginning " << narrow_utf8(line.substr(0, 80));
        const size_t own_part = joined - std::min(joined, wcslen(own_module_path));
        widest_growth_percent = std::max(widest_growth_percent, own_part * 100 / (line.size() + 1));
    }
    // The cases reach well past the line's own length, so the bound is tested where it matters.
    EXPECT_GT(widest_growth_percent, 150u);
}

// The process-creation call takes 32767 code units with the terminator: a line of 32766
// characters fits, one more is refused, never cut.
TEST(command_line, text_holds_32766_characters_and_one_more_is_refused) {
    struct room_case {
        const char* name;
        size_t count;
        wchar_t unit;
        bool fits;
    };
    const room_case cases[] = {
        {"plain_at_limit", 32766, L'x', true},
        {"plain_over_limit", 32767, L'x', false},
        {"quoted_at_limit", 32764, L' ', true},  // the two quotes count too
        {"quoted_over_limit", 32765, L' ', false},
    };
    for (const room_case& row : cases) {
        SCOPED_TRACE(row.name);
        const process_result result =
            run_process(probe(), {L"fill", std::to_wstring(row.count), std::to_wstring(row.unit)});
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_EQ(result.out, row.fits ? "length=32766\n" : "too_long\n");
    }
}

// --- supervision ---------------------------------------------------------------------------

TEST(supervision, exit_code_passes_through_in_all_32_bits_and_the_directory_goes) {
    struct exit_code_case {
        const char* name;
        DWORD code;
    };
    const exit_code_case cases[] = {
        {"zero", 0x0u}, {"small", 0x3u}, {"high_bit", 0x80000000u}, {"all_bits", 0xFFFFFFFFu},
    };
    scratch_directory scratch(L"exit_codes");
    for (const exit_code_case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::wstring target = scratch / L"target";
        fill_target(target);
        const process_result result = run_launcher_process(probe(), run_arguments(target, row.code, 0, L""));
        EXPECT_EQ(result.exit_code, row.code);
        EXPECT_FALSE(exists(target));
    }
}

TEST(supervision, child_gets_the_arguments_and_the_published_variables) {
    scratch_directory scratch(L"published");
    const std::wstring target = scratch / L"target";
    fill_target(target);
    const std::vector<std::wstring> extra = {L"two words", L"", L"end\\", L"say \"hi\"", L"\u00fcber\tall", L""};
    const std::vector<std::wstring> arguments = run_arguments(target, 0, 0, L"", extra);
    process_options options;
    options.current_directory = test_binary_directory();
    // Typed as a relative name without its extension, which only TARVEN_ORIGINAL_ARGV0 keeps.
    const process_result result =
        run_launcher_command_line(probe(), join_command_line(L"child_probe", arguments), options);
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;

    EXPECT_EQ(reported(result.out, "argv[0]"), narrow_utf8(probe()));
    for (size_t i = 0; i < arguments.size(); ++i) {
        EXPECT_EQ(reported(result.out, "argv[" + std::to_string(i + 1) + "]"), narrow_utf8(arguments[i]));
    }
    EXPECT_EQ(reported(result.out, "argv[" + std::to_string(arguments.size() + 1) + "]"), "(missing)");
    wchar_t short_directory[4096];
    const DWORD length = GetShortPathNameW(test_binary_directory().c_str(), short_directory, 4096);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(reported(result.out, "TARVEN_ONEFILE_DIRECTORY"), narrow_utf8(short_directory));
    EXPECT_EQ(reported(result.out, "TARVEN_ORIGINAL_ARGV0"), "child_probe");
}

TEST(supervision, launcher_at_a_drive_root_publishes_the_bare_drive) {
    scratch_directory scratch(L"drive_root");
    const std::wstring root = scratch / L"root";
    CreateDirectoryW(root.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(probe().c_str(), (root + L"\\child_probe.exe").c_str(), FALSE));
    ASSERT_TRUE(map_drive_letter(L't', root));
    const std::wstring target = scratch / L"target";
    fill_target(target);
    const process_result result = run_launcher_process(L"T:\\child_probe.exe", run_arguments(target, 4, 0, L""));
    map_drive_letter(L't', L"");
    EXPECT_EQ(result.exit_code, 4u) << result.out << result.err;
    EXPECT_EQ(reported(result.out, "argv[0]"), "T:\\child_probe.exe");
    EXPECT_EQ(reported(result.out, "TARVEN_ONEFILE_DIRECTORY"), "T:");
    EXPECT_FALSE(exists(target));
}

// A start that fails once fails again: the copy that it would have run goes before the
// message, so failed tries do not fill the disk.
TEST(supervision, child_that_cannot_start_ends_the_launcher_with_2_and_removes_the_directory) {
    scratch_directory scratch(L"no_launch");
    const std::wstring broken = scratch / L"broken.exe";
    write_file(broken, "not a program, though its name ends in .exe\n");
    struct no_start_case {
        const char* name;
        std::wstring module;
        std::wstring option;
    };
    const no_start_case cases[] = {
        {"missing_module", L"C:\\no such directory\\missing.exe", L"nolaunch"},
        {"broken_module", broken, L"module=" + broken},
    };
    for (const no_start_case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::wstring target = scratch / L"target";
        fill_target(target);
        // The same start the probe attempts, to learn the platform's code for it.
        std::wstring command_line = row.module;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        ASSERT_FALSE(CreateProcessW(row.module.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                    NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &started));
        const DWORD code = GetLastError();

        const process_result result = run_process(probe(), run_arguments(target, 0, 0, row.option));
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error, couldn't launch child ([Error " + std::to_string(code) + "] " +
                                  system_text(code) + ")\n");
        EXPECT_FALSE(exists(target));
    }
}

// --- cleanup -------------------------------------------------------------------------------

TEST(cleanup, paths_beyond_max_path_and_read_only_files_go) {
    for (const tree_size& size : TREE_SIZES) {
        SCOPED_TRACE(size.name);
        scratch_directory scratch(L"long_paths");
        const std::wstring target = scratch / L"target";
        fill_target(target);
        add_many_files(target, size.extra_files);
        std::wstring deep = target;
        for (int level = 0; level < 6; ++level) {
            deep += L"\\" + std::wstring(60, static_cast<wchar_t>(L'a' + level));
            ASSERT_TRUE(CreateDirectoryW(extended(deep).c_str(), nullptr)) << narrow_utf8(deep);
        }
        ASSERT_GT(deep.size(), 360u);
        write_file(deep + L"\\deep.txt", "deep");
        write_file(deep + L"\\read_only.txt", "ro", FILE_ATTRIBUTE_READONLY);
        write_file(target + L"\\read_only.txt", "ro", FILE_ATTRIBUTE_READONLY);
        add_many_files(deep, size.extra_files / 10);

        const process_result result = run_launcher_process(probe(), run_arguments(target, 0, 0, L""));
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_FALSE(exists(target)) << entries_text(target);
    }
}

// Wine makes no links of its own (its CreateSymbolicLinkW does nothing), so the link is made on
// the host, where Wine shows a link to a directory as a directory reparse point. (A host link
// to a file looks like a plain file to Wine, and deleting it deletes its target.)
TEST(cleanup, link_to_a_directory_outside_keeps_every_file_there) {
    scratch_directory scratch(L"links");
    const std::wstring target = scratch / L"target";
    fill_target(target);
    const std::wstring outside = scratch / L"outside";
    CreateDirectoryW(outside.c_str(), nullptr);
    write_file(outside + L"\\kept.txt", "kept");
    CreateDirectoryW((outside + L"\\inner").c_str(), nullptr);
    write_file(outside + L"\\inner\\kept.txt", "kept");
    const std::wstring directory_link = target + L"\\data\\directory_link";
    ASSERT_TRUE(make_host_symlink(outside, directory_link));
    ASSERT_EQ(read_file(directory_link + L"\\inner\\kept.txt"), "kept");
    ASSERT_EQ(read_file(outside + L"\\kept.txt"), "kept");

    const process_result result = run_launcher_process(probe(), run_arguments(target, 0, 0, L""));
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(read_file(outside + L"\\kept.txt"), "kept");
    EXPECT_EQ(read_file(outside + L"\\inner\\kept.txt"), "kept");
    EXPECT_FALSE(exists(target + L"\\app.dll"));
    EXPECT_FALSE(exists(target + L"\\data\\one.txt"));
    // No file function of Wine 8 removes a host link to a directory, so that link and the
    // folders above it stay behind; they are not checked here.
    remove_host_symlink(directory_link);
}

TEST(cleanup, file_held_open_without_delete_sharing_is_retried_for_two_seconds_then_left) {
    for (const tree_size& size : TREE_SIZES) {
        SCOPED_TRACE(size.name);
        scratch_directory scratch(L"held");
        const std::wstring target = scratch / L"target";
        fill_target(target);
        add_many_files(target, size.extra_files);
        HANDLE held = CreateFileW((target + L"\\data\\one.txt").c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        // The cleanup is timed from the child's end to the launcher's, as the platform records
        // them: the starts of both processes, slow on a loaded machine, stay out of it.
        const std::wstring pid_file = scratch / L"child.pid";
        HANDLE child = nullptr;
        running_process launcher =
            start_supervising(run_arguments(target, 7, 1000, L"quiet,pid=" + pid_file), pid_file, &child);
        ASSERT_NE(child, nullptr);
        const DWORD exit_code = launcher.wait();
        CloseHandle(held);
        const ULONGLONG elapsed = ms_between_ends(child, launcher.process);
        CloseHandle(child);
        EXPECT_EQ(exit_code, 7u);
        EXPECT_GE(elapsed, DELETION_RETRY_MS);
        // The retries end about DELETION_RETRY_MS after the first attempt, whose walk of a large
        // tree takes seconds on a loaded machine (7 s for 1,000 files was seen in a full suite).
        EXPECT_LT(elapsed, DELETION_RETRY_MS + 3000 + 5 * size.extra_files);
        EXPECT_TRUE(exists(target + L"\\data\\one.txt"));
        EXPECT_FALSE(exists(target + L"\\app.dll"));
        // Only the held file and the directories that hold it stay.
        EXPECT_EQ(entries_text(target), "data ") << entries_text(target + L"\\data");
        EXPECT_EQ(entries_text(target + L"\\data"), "one.txt ");
    }
}

TEST(cleanup, file_released_in_time_lets_the_directory_go_and_a_second_cleanup_returns) {
    scratch_directory scratch(L"released");
    const std::wstring target = scratch / L"target";
    fill_target(target);
    HANDLE held = CreateFileW((target + L"\\data\\one.txt").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::wstring pid_file = scratch / L"child.pid";
    std::thread releaser([&] {
        for (int i = 0; i < 3000 && read_file(pid_file).empty(); ++i) Sleep(10);
        Sleep(800);
        CloseHandle(held);
    });
    const process_result result = run_launcher_process(probe(), run_arguments(target, 7, 0, L"pid=" + pid_file + L",twice"));
    releaser.join();
    EXPECT_EQ(result.exit_code, 7u);
    EXPECT_FALSE(exists(target));
    const std::string second = reported(result.out, "second_cleanup_ms");
    ASSERT_NE(second, "(missing)");
    EXPECT_LT(std::stoul(second), 100u);  // one attempt, one check, no pause
}

// Another thread's deletion attempt (a console event's cleanup walking a large tree) still runs
// when the child ends and the main thread's cleanup begins: that cleanup waits for it and
// deletes what is left before the process ends, rather than giving up after its own retries
// and ending the process in the middle of the other's walk.
TEST(cleanup, another_threads_deletion_that_outlasts_the_retries_is_awaited_before_the_end) {
    constexpr DWORD BUSY_MS = DELETION_RETRY_MS + 1500;
    scratch_directory scratch(L"busy_turn");
    const std::wstring target = scratch / L"target";
    fill_target(target);
    const process_result result =
        run_launcher_process(probe(), run_arguments(target, 7, 0, L"quiet,busy=" + std::to_wstring(BUSY_MS)));
    EXPECT_EQ(result.exit_code, 7u) << result.err;
    EXPECT_FALSE(exists(target)) << "left: " << entries_text(target);
}

// --- console events ------------------------------------------------------------------------

// A child that ends by itself leaves the same result whether the event came or not; the rows
// whose child stays show that the event arrived, since only the handler stops that child. The
// launcher ends with the child's own code when it ended by itself within its grace, else with
// the code of an interrupted run, which is the ended child's too.
TEST(console_delivery, event_while_the_child_runs_removes_the_directory) {
    struct delivery_case {
        const char* name;
        DWORD event_code;
        DWORD child_sleep_ms;
        bool child_terminated;
        ULONGLONG grace_ms;
    };
    const delivery_case cases[] = {
        {"ctrl_c_child_ends", CTRL_C_EVENT, 1500, false, CHILD_GRACE_MS},
        {"ctrl_c_child_stays", CTRL_C_EVENT, 60000, true, CHILD_GRACE_MS},
        {"ctrl_break_child_ends", CTRL_BREAK_EVENT, 1500, false, CHILD_GRACE_MS},
        {"ctrl_break_child_stays", CTRL_BREAK_EVENT, 60000, true, CHILD_GRACE_MS},
        {"close_child_ends", CTRL_CLOSE_EVENT, 1500, false, CONSOLE_CLOSE_GRACE_MS},
        {"close_child_stays", CTRL_CLOSE_EVENT, 60000, true, CONSOLE_CLOSE_GRACE_MS},
        {"logoff_child_needs_3_s_more", CTRL_LOGOFF_EVENT, 3000, false, SESSION_END_GRACE_MS},
        {"logoff_child_stays", CTRL_LOGOFF_EVENT, 60000, true, SESSION_END_GRACE_MS},
        {"shutdown_child_needs_3_s_more", CTRL_SHUTDOWN_EVENT, 3000, false, SESSION_END_GRACE_MS},
        {"shutdown_child_stays", CTRL_SHUTDOWN_EVENT, 60000, true, SESSION_END_GRACE_MS},
    };
    for (const delivery_case& row : cases) {
        SCOPED_TRACE(row.name);
        scratch_directory scratch(L"event_" + widen_utf8(row.name));
        const std::wstring target = scratch / L"target";
        fill_target(target);
        const std::wstring pid_file = scratch / L"child.pid";
        HANDLE child = nullptr;
        running_process launcher = start_supervising(
            run_arguments(target, 5, row.child_sleep_ms, L"quiet,pid=" + pid_file), pid_file, &child);
        ASSERT_NE(child, nullptr);
        const ULONGLONG start = system_time_now();
        ASSERT_TRUE(deliver_console_event(launcher.process, row.event_code));

        const DWORD launcher_code = launcher.wait(CHILD_GRACE_MS + 10000);
        ASSERT_NE(launcher_code, STILL_ACTIVE) << "the launcher still runs";
        const ULONGLONG elapsed = ms_until_end(start, launcher.process);
        ASSERT_EQ(WaitForSingleObject(child, 10000), WAIT_OBJECT_0);
        DWORD child_code = STILL_ACTIVE;
        GetExitCodeProcess(child, &child_code);
        CloseHandle(child);
        EXPECT_FALSE(exists(target));
        const DWORD expected_code = row.child_terminated ? INTERRUPTED_EXIT_CODE : 5u;
        EXPECT_EQ(child_code, expected_code);
        EXPECT_EQ(launcher_code, expected_code);
        if (row.child_terminated) {
            EXPECT_GE(elapsed, row.grace_ms);
        } else {
            EXPECT_LT(elapsed, row.grace_ms);
        }
        // Closing the console leaves the launcher 5 s: the directory has gone by then.
        if (row.grace_ms == CONSOLE_CLOSE_GRACE_MS) {
            EXPECT_LT(elapsed, CONSOLE_CLOSE_LIMIT_MS);
        }
    }
}

// The other way the platform delivers Ctrl-C: to every process of a console, the GUI-subsystem
// launcher and its child included, from a sender that took a console of its own. (Wine 8 sends
// no Ctrl-Break this way.)
TEST(console_group, ctrl_c_reaches_launcher_and_child) {
    struct group_case {
        const char* name;
        const wchar_t* options;
        bool child_terminated;
    };
    const group_case cases[] = {
        {"child_ends_on_the_event", L"-", false},
        {"child_ignores_the_event", L"ignore", true},
    };
    scratch_directory scratch(L"group");
    for (const group_case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::wstring target = scratch / L"target";
        fill_target(target);
        const std::wstring pid_file = scratch / (std::wstring(L"child_") + widen_utf8(row.name) + L".pid");
        const process_result result = run_process(probe(), {L"send", target, pid_file, row.options});
        if (result.out.rfind("repeated=", 0) == 0) announce_repeated_run(probe(), result.out.substr(9));
        ASSERT_EQ(result.exit_code, 0u) << result.out;
        const std::string launcher = reported(result.out, "launcher");
        ASSERT_NE(launcher, "(missing)") << result.out;
        EXPECT_NE(std::stoul(launcher), STILL_ACTIVE) << result.out;
        const std::string child = result.out.substr(result.out.find("child=") + 6);
        const unsigned long elapsed = std::stoul(result.out.substr(result.out.find("elapsed_ms=") + 11));
        // The launcher ends with its child's code, whichever ended the child.
        EXPECT_EQ(std::stoul(launcher), std::stoul(child)) << result.out;
        if (row.child_terminated) {
            EXPECT_EQ(std::stoul(child), INTERRUPTED_EXIT_CODE) << result.out;
            EXPECT_GE(elapsed, CHILD_GRACE_MS) << result.out;
        } else {
            EXPECT_NE(std::stoul(child), STILL_ACTIVE) << result.out;
            EXPECT_LT(elapsed, CHILD_GRACE_MS) << result.out;
        }
        EXPECT_FALSE(exists(target));
    }
}

// The codes that clean up end the run in the handler, with the child's code, as the child ends
// by itself within its grace; other codes return FALSE and change nothing.
TEST(console_handler, cleanup_codes_stop_the_child_and_delete_while_other_codes_do_nothing) {
    enum class handled { ends_the_run, nothing };
    struct handler_code_case {
        const char* name;
        DWORD code;
        handled outcome;
    };
    const handler_code_case cases[] = {
        {"ctrl_c", CTRL_C_EVENT, handled::ends_the_run},
        {"ctrl_break", CTRL_BREAK_EVENT, handled::ends_the_run},
        {"close", CTRL_CLOSE_EVENT, handled::ends_the_run},
        {"unassigned_3", 3, handled::nothing},
        {"unassigned_4", 4, handled::nothing},
        {"logoff", CTRL_LOGOFF_EVENT, handled::ends_the_run},
        {"shutdown", CTRL_SHUTDOWN_EVENT, handled::ends_the_run},
        {"unassigned_7", 7, handled::nothing},
    };
    scratch_directory scratch(L"handler_codes");
    for (const handler_code_case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::wstring target = scratch / L"target";
        fill_target(target);
        const std::wstring pid_file = scratch / (L"child_" + widen_utf8(row.name) + L".pid");
        const process_result result = run_launcher_process(
            probe(), run_arguments(target, 9, 1500, L"call=" + std::to_wstring(row.code) + L",pid=" + pid_file));
        EXPECT_EQ(result.exit_code, 9u);
        switch (row.outcome) {
            case handled::nothing:
                EXPECT_EQ(reported(result.out, "handler"), "FALSE directory=present child=running");
                break;
            case handled::ends_the_run:
                EXPECT_EQ(reported(result.out, "handler"), "(missing)");
                break;
        }
        EXPECT_FALSE(exists(target));
    }
}

TEST(console_handler, event_before_the_header_is_accepted_deletes_nothing) {
    scratch_directory scratch(L"unarmed");
    const std::wstring target = scratch / L"target";
    fill_target(target);
    const std::wstring pid_file = scratch / L"child.pid";
    HANDLE child = nullptr;
    running_process launcher =
        start_supervising(run_arguments(target, 6, 60000, L"quiet,unarmed,pid=" + pid_file), pid_file, &child);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(deliver_console_event(launcher.process, CTRL_C_EVENT));
    // The handler ran: it stopped the child and ended the launcher.
    EXPECT_EQ(launcher.wait(CHILD_GRACE_MS + 10000), INTERRUPTED_EXIT_CODE);
    ASSERT_EQ(WaitForSingleObject(child, 10000), WAIT_OBJECT_0);
    DWORD child_code = STILL_ACTIVE;
    GetExitCodeProcess(child, &child_code);
    CloseHandle(child);
    EXPECT_EQ(child_code, INTERRUPTED_EXIT_CODE);
    EXPECT_EQ(read_file(target + L"\\app.dll"), "library");
    EXPECT_EQ(read_file(target + L"\\data\\two.txt"), "two");
}

}  // namespace
