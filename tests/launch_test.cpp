// Whole launchers made by tarven-pack, run as real processes: where they extract, what the
// application receives, the exit codes and messages of the failure paths, and what they leave.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness/console_event.h"
#include "harness/process.h"
#include "harness/scratch_directory.h"

namespace fs = std::filesystem;

namespace {

// The code these tests expect when the launcher refuses to go on or its child cannot load the
// application: a damaged header, an empty or unsafe payload, a library without its entry point, a
// command line too long. A failed directory template ends with 3 instead, and an application's own
// exit code or exception code is passed through.
constexpr DWORD FATAL_EXIT_CODE = 2;

// A temp directory of the test's own, so that what a launcher leaves behind is seen exactly.
class launch : public ::testing::Test {
protected:

    // The names in extra are assigned after the temp settings, so an entry there replaces one of
    // the same name. The test with the overlong temp path relies on this to put its own TMP and
    // TEMP in place of the fixture's.
    process_options options(environment_changes extra = {}) const {
        process_options result;
        result.environment = temp_environment(temp_directory.wstring());
        for (auto& [name, value] : extra) result.environment[name] = value;
        return result;
    }

    // The launcher is given by file name and looked up with test_binary. Options built elsewhere
    // should start from options(): without the fixture's temp settings the launcher would extract
    // in some other place, and the checks on leftovers() would pass without proving anything.
    process_result run(const std::wstring& launcher, const std::vector<std::wstring>& arguments,
                       process_options run_options) const {
        return run_launcher_process(test_binary(launcher), arguments, run_options);
    }
    process_result run(const std::wstring& launcher, const std::vector<std::wstring>& arguments = {}) const {
        return run(launcher, arguments, options());
    }

    // Starts launch_app.exe with an application that sleeps a minute and waits until it runs in
    // its directory, which `directory` then names. A run whose child start Wine refused is
    // announced and made once more.
    running_process start_sleeping_application(fs::path* directory) const {
        // At most two attempts: the second is returned whatever came of it, so a refusal that
        // persists shows up in the caller's checks and not as an endless loop.
        for (int attempt = 1;; ++attempt) {
            running_process launcher =
                start_process(test_binary(L"launch_app.exe"), {L"sleep", L"60000"}, options());
            // One deadline covers both waits below, first for the run's directory and then for the
            // library in it. When it passes, the waits simply end, and the state reached by then
            // decides what follows.
            const ULONGLONG deadline = GetTickCount64() + 30000;
            while (leftovers().empty() && GetTickCount64() < deadline) Sleep(20);
            // With no entry, or more than one, the run's directory cannot be told, so the launcher
            // is returned with *directory left as it was. The caller has to check leftovers()
            // before using the path.
            if (leftovers().size() != 1) return launcher;
            *directory = temp_directory / leftovers().front();
            while (!fs::exists(*directory / "launch_app.dll") && GetTickCount64() < deadline) Sleep(20);
            Sleep(500);  // the child has loaded the library and sleeps
            // wait(0) takes the state of the launcher as it is now: STILL_ACTIVE while the
            // application sleeps, an exit code if the run has already ended.
            if (attempt == 2 || !child_start_refused(launcher.wait(0), launcher.error_output())) return launcher;
            announce_repeated_run(L"launch_app.exe", launcher.error_output());
            // The directory of the refused run has to go before the next attempt. Otherwise the
            // wait for a first entry would end at once on the old one, and the new directory would
            // make two.
            fs::remove_all(*directory);
        }
    }

    // Names of the files and directories directly below the temp directory, without descending.
    // The iterator gives no fixed order, so callers ask for emptiness or the count, and take
    // front() when there is exactly one.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temp_directory)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Has to stay declared above temp_directory, which is a reference bound to this member's path
    // while the fixture is constructed. GoogleTest constructs a new fixture for each test, so no
    // test sees the directory of another.
    scratch_directory scratch;
    const fs::path& temp_directory = scratch.path();
};

// The long form of an existing path: the launcher publishes its directory with short names.
std::string long_form(const std::string& path) {
    // Comparisons need one spelling of a directory, as the same place can be written with 8.3
    // names or with long ones. The path has to exist still, because the long names are read from
    // the file system.
    const std::wstring wide = widen_utf8(path);
    wchar_t buffer[4096];
    const DWORD length = GetLongPathNameW(wide.c_str(), buffer, 4096);
    // GetLongPathNameW returns 0 on failure, and the size it needs when the buffer is too small.
    // In both cases the buffer holds no usable result and the path is returned as it came.
    return length > 0 && length < 4096 ? narrow_utf8(buffer) : path;
}

// Lets paths be compared without regard to case, as Windows file names are. The cast to unsigned
// char is needed because the bytes of non-ASCII UTF-8 text are negative in a signed char, and
// tolower is undefined for such values.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST_F(launch, extracts_below_temp_runs_the_library_there_and_removes_the_directory) {
    const process_result result = run(L"launch_app.exe", {L"exit", L"7"});
    ASSERT_EQ(result.exit_code, 7u) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    const auto report = report_of(result.out);
    const std::string parent = report.at("TARVEN_ONEFILE_PARENT");
    ASSERT_FALSE(parent.empty());
    EXPECT_NE(parent, report.at("pid"));  // the application runs in the second process

    const std::string library = report.at("library_path");
    // Two steps up from the library: the first gives the run's directory, the second the directory
    // it was made in, which has to be the fixture's.
    EXPECT_EQ(lower(fs::path(widen_utf8(library)).parent_path().parent_path().string()),
              lower(temp_directory.string()));
    const std::string directory_name = fs::path(widen_utf8(library)).parent_path().filename().string();
    // rfind from position 0 returns 0 just when the text starts with the prefix. The number in the
    // directory's name is thus the one published as TARVEN_ONEFILE_PARENT, which ties the
    // directory to the launcher process; the rest of the name differs from run to run and is left
    // open.
    EXPECT_EQ(directory_name.rfind("onefile_" + parent + "_", 0), 0u) << directory_name;
    EXPECT_EQ(lower(report.at("module")), lower(library));
    EXPECT_EQ(fs::path(widen_utf8(library)).filename(), "launch_app.dll");
    EXPECT_EQ(report.at("dependency"), "payload");
    EXPECT_EQ(report.at("argc"), "3");
    EXPECT_EQ(report.at("argv1"), "exit");
    EXPECT_EQ(report.at("argv2"), "7");
    EXPECT_TRUE(leftovers().empty());
}

// The codes are compared as unsigned 32-bit values, so -5 comes back as 0xFFFFFFFB. The rows would
// show a code that was cut to fewer bits or lost its high bit on the way from the child through
// the launcher.
TEST_F(launch, exit_codes_pass_through_in_all_32_bits) {
    struct exit_code_case {
        const char* name;
        const wchar_t* argument;
        DWORD code;
    };
    const exit_code_case cases[] = {
        {"zero", L"0", 0u},
        {"negative", L"-5", 0xFFFFFFFBu},
        {"high_bit", L"0x80000000", 0x80000000u},
    };
    for (const exit_code_case& row : cases) {
        SCOPED_TRACE(row.name);
        const process_result result = run(L"launch_app.exe", {L"exit", row.argument});
        EXPECT_EQ(result.exit_code, row.code);
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(launch, the_application_runs_on_the_stack_it_was_packed_with) {
    struct stack_case {
        const char* name;
        const wchar_t* launcher;
        const wchar_t* used_kib;
        const char* reserve;
    };
    // Each row uses less than its own reserve: 6144 KiB is 6 MiB of the default 8 MiB (8388608
    // bytes), 49152 KiB is 48 MiB of 64 MiB (67108864 bytes). The second amount would overflow the
    // default stack, so that row can pass only if the packed size takes effect.
    const stack_case cases[] = {
        {"default", L"launch_app.exe", L"6144", "8388608"},
        {"packed_with_64m", L"launch_app_stack_64m.exe", L"49152", "67108864"},
    };
    for (const stack_case& row : cases) {
        SCOPED_TRACE(row.name);
        const process_result result = run(row.launcher, {L"stack", row.used_kib});
        ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
        const auto report = report_of(result.out);
        EXPECT_EQ(report.at("stack_reserve"), row.reserve);
        EXPECT_EQ(report.at("stack_used"), narrow_utf8(row.used_kib));
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(launch, a_crash_ends_with_its_exception_code_and_the_directory_goes) {
    constexpr DWORD STACK_OVERFLOW = 0xC00000FDu, ACCESS_VIOLATION = 0xC0000005u;
    struct crash_case {
        const char* name;
        std::vector<std::wstring> arguments;
        DWORD code;
    };
    // 12288 KiB is 12 MiB, more than the default reserve of 8 MiB, so the first row runs off the
    // end of the stack. Raising the default to 12 MiB or beyond would need a larger amount here.
    const crash_case cases[] = {
        {"stack_overflow_past_the_default_stack", {L"stack", L"12288"}, STACK_OVERFLOW},
        {"access_violation", {L"crash"}, ACCESS_VIOLATION},
    };
    for (const crash_case& row : cases) {
        SCOPED_TRACE(row.name);
        const process_result result = run(L"launch_app.exe", row.arguments);
        EXPECT_EQ(result.exit_code, row.code) << result.out << result.err;
        // The application must not have got as far as reporting its stack use; a line here would
        // mean that the 12 MiB were used without a crash.
        EXPECT_EQ(report_of(result.out).count("stack_used"), 0u);
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(launch, arguments_reach_the_application_unchanged) {
    // Values that suffer when a command line is joined and split again: a space, an empty
    // argument, characters outside ASCII, an inner quote and a backslash at the end, which would
    // escape a closing quote placed after it.
    const std::vector<std::wstring> arguments = {L"report", L"two words", L"", L"caf\u00e9 \u65e5\u672c",
                                                 L"quote\"inside", L"trailing\\"};
    const process_result result = run(L"launch_app.exe", arguments);
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    const auto report = report_of(result.out);
    // The program's name counts too, so the six arguments give an argc of 7, and argument i is
    // reported as argv followed by i + 1.
    ASSERT_EQ(report.at("argc"), std::to_string(arguments.size() + 1));
    for (size_t i = 0; i < arguments.size(); ++i) {
        EXPECT_EQ(report.at("argv" + std::to_string(i + 1)), narrow_utf8(arguments[i])) << i;
    }
    EXPECT_EQ(lower(report.at("TARVEN_ORIGINAL_ARGV0")), lower(narrow_utf8(test_binary(L"launch_app.exe"))));
    EXPECT_EQ(lower(long_form(report.at("TARVEN_ONEFILE_DIRECTORY"))),
              lower(long_form(narrow_utf8(test_binary_directory()))));
}

TEST_F(launch, library_without_the_entry_point_fails_in_the_child_and_the_directory_goes) {
    const process_result result = run(L"launch_no_entry.exe");
    EXPECT_EQ(result.exit_code, FATAL_EXIT_CODE);
    EXPECT_EQ(result.out, "Error, DLL entry point not found.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(launch, first_entry_that_is_no_library_reports_the_load_error) {
    const process_result result = run(L"launch_not_library.exe");
    EXPECT_EQ(result.exit_code, FATAL_EXIT_CODE);
    EXPECT_EQ(result.out, "");
    // The prefix and the closing newline are what this test fixes; the error number and the text
    // after it are left open.
    EXPECT_EQ(result.err.rfind("Error, load DLL. ([Error ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(launch, damaged_header_creates_nothing) {
    const process_result result = run(L"launch_damaged_header.exe");
    EXPECT_EQ(result.exit_code, FATAL_EXIT_CODE);
    EXPECT_EQ(result.out, "Error, couldn't find attached data header.\n");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(launch, empty_payload_reports_no_application_and_starts_nothing_more) {
    const process_result result = run(L"launch_empty_payload.exe");
    EXPECT_EQ(result.exit_code, FATAL_EXIT_CODE);
    EXPECT_EQ(result.out, "Error, attached data holds no application.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(launch, second_instance_started_by_the_application_is_a_child_of_the_same_directory) {
    const process_result result = run(L"launch_app.exe", {L"spawn"});
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    // Two reports: the application's own, then the nested instance's.
    std::vector<std::string> libraries, parents;
    // Both instances print the same keys to one output, so the lines are collected here one by one
    // instead of being looked up by key. The offsets 13 and 22 are the lengths of the two
    // prefixes, the equals sign included.
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("library_path=", 0) == 0) libraries.push_back(line.substr(13));
        if (line.rfind("TARVEN_ONEFILE_PARENT=", 0) == 0) parents.push_back(line.substr(22));
    }
    ASSERT_EQ(libraries.size(), 2u) << result.out;
    // The same library path from both shows that the nested instance did not extract again: a run
    // of its own would have made another directory.
    EXPECT_EQ(libraries[0], libraries[1]);
    EXPECT_EQ(parents[0], parents[1]);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(launch, planted_dependency_in_the_current_directory_or_beside_the_launcher_is_not_loaded) {
    const fs::path planted = fs::path(test_binary_directory()) / "planted" / "launch_dependency.dll";
    const fs::path beside = temp_directory / "beside";
    fs::create_directories(beside);
    fs::copy_file(test_binary(L"launch_app.exe"), beside / "launch_app.exe");
    fs::copy_file(planted, beside / "launch_dependency.dll");

    // With beside as the current directory, the first launcher meets the planted library there,
    // and the copied launcher meets it both there and next to its own file. Each must still report
    // the payload's copy.
    process_options from_beside = options();
    from_beside.current_directory = beside.wstring();
    for (const fs::path& launcher : {fs::path(test_binary(L"launch_app.exe")), beside / "launch_app.exe"}) {
        const process_result result = run_launcher_process(launcher.wstring(), {L"report"}, from_beside);
        ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
        EXPECT_EQ(report_of(result.out).at("dependency"), "payload") << launcher.string();
    }
    // beside lies within the fixture's temp directory, so it has to be removed before leftovers()
    // can show what the launchers left.
    fs::remove_all(beside);
    EXPECT_TRUE(leftovers().empty());
}

// An application's own LoadLibraryW by name finds the payload's copy, whatever lies beside the
// launcher or in the current directory; a directory it adds with AddDllDirectory is searched too.
TEST_F(launch, a_library_the_application_loads_by_name_comes_from_the_payload) {
    const fs::path planted = fs::path(test_binary_directory()) / "planted" / "plugin.dll";
    const fs::path beside = temp_directory / "beside";
    fs::create_directories(beside);
    fs::copy_file(test_binary(L"launch_plugin.exe"), beside / "launch_plugin.exe");
    fs::copy_file(planted, beside / "plugin.dll");
    // The planted library is also offered under the name extra.dll. In the row where the
    // application adds no directory, a search of the current directory or of the launcher's would
    // find this copy, and the row would no longer report "(not loaded)".
    fs::copy_file(planted, beside / "extra.dll");

    struct plugin_case {
        const char* name;
        std::vector<std::wstring> arguments;
        std::string origin;
        std::wstring relative_path;  // below the run's directory
    };
    const plugin_case cases[] = {
        {"by_name", {L"plugin", L"plugin.dll"}, "payload", L"plugin.dll"},
        {"from_a_directory_the_application_adds", {L"plugin", L"extra.dll", L"plugins"}, "payload",
         LR"(plugins\extra.dll)"},
        {"from_a_directory_nobody_adds", {L"plugin", L"extra.dll"}, "(not loaded)", L""},
    };
    process_options from_beside = options();
    from_beside.current_directory = beside.wstring();
    for (const fs::path& launcher : {fs::path(test_binary(L"launch_plugin.exe")), beside / "launch_plugin.exe"}) {
        for (const plugin_case& row : cases) {
            SCOPED_TRACE(launcher.string() + ": " + row.name);
            const process_result result = run_launcher_process(launcher.wstring(), row.arguments, from_beside);
            ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
            const auto report = report_of(result.out);
            EXPECT_EQ(report.at("plugin"), row.origin);
            // An empty relative_path marks the row in which nothing is loaded, so there is no path
            // to compare. For the others the full path is checked as well as the origin, which
            // shows that the file came from this run's directory.
            if (!row.relative_path.empty()) {
                const fs::path run_directory = fs::path(widen_utf8(report.at("library_path"))).parent_path();
                EXPECT_EQ(lower(report.at("plugin_path")), lower((run_directory / row.relative_path).string()));
            }
        }
    }
    fs::remove_all(beside);
    EXPECT_TRUE(leftovers().empty());
}

// A payload that breaks a rule after good entries, or lacks its end marker, is refused before
// anything is made: the run's directory never comes into being and no child starts.
TEST_F(launch, an_unsafe_or_damaged_payload_creates_nothing) {
    struct refused_payload_case {
        const wchar_t* launcher;  // names the row
        std::string out, err;
    };
    const auto unsafe = [](const std::string& name) {
        return "Error, attached data holds an unsafe path '" + name + "'.\n";
    };
    // Names that Win32 may not take as the plain file they spell: device names, also in a
    // subdirectory or with an extension, the console, a trailing dot that is dropped, and a slash
    // that acts as a separator. The unsafe paths are reported on the error stream, the damaged
    // tail on standard output.
    const refused_payload_case cases[] = {
        {L"launch_unsafe_device.exe", "", unsafe("COM5")},
        {L"launch_unsafe_device_in_directory.exe", "", unsafe("sub\\nul.txt")},
        {L"launch_unsafe_console.exe", "", unsafe("CONOUT$")},
        {L"launch_unsafe_trailing_dot.exe", "", unsafe("a.")},
        {L"launch_unsafe_slash.exe", "", unsafe("data/notes.txt")},
        {L"launch_damaged_tail.exe", "Error, attached data is damaged.\n", ""},
    };
    for (const refused_payload_case& row : cases) {
        SCOPED_TRACE(narrow_utf8(row.launcher));
        const process_result result = run(row.launcher, {L"exit", L"7"});
        EXPECT_EQ(result.exit_code, FATAL_EXIT_CODE);
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, row.err);
        EXPECT_TRUE(leftovers().empty());
    }
}

// The hexadecimal UTF-16 code units of each argument, comma-separated, as the application's
// "hexargs" reports them.
std::string hex_of(const std::vector<std::wstring>& arguments) {
    // The count in front tells no arguments ("0:") from one empty argument ("1:"). Four digits for
    // each 16-bit unit need no separator within an argument: "ab" followed by an empty argument
    // gives "2:00610062,".
    std::string text;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) text += ',';
        for (const wchar_t unit : arguments[i]) {
            char hex[8];
            snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(unit));
            text += hex;
        }
    }
    return std::to_string(arguments.size()) + ":" + text;
}

// Command lines near the platform's limit of 32767 code units with the terminator, typed as a
// user types them: the program's name, then words and a quoted argument. The child's line has
// the launcher's module path in place of the typed name, so a line that reached the launcher
// may not fit the child's: it arrives whole when it fits, else it is refused with one line.
TEST_F(launch, command_lines_near_the_limit_arrive_whole_or_are_refused) {
    const std::wstring launcher = test_binary(L"launch_app.exe");
    const process_result probe_run = run(L"launch_app.exe", {L"report"});
    ASSERT_EQ(probe_run.exit_code, 0u) << probe_run.err;
    // The path as the application receives it in argv0, taken from a short run first. Its quoted
    // length is what the child's command line spends on the program's name.
    const std::wstring module = widen_utf8(report_of(probe_run.out).at("argv0"));
    const std::wstring module_in_line = quote_argument(module);
    const std::string refused = "Error, command line too long: with the launcher's own path in front it exceeds "
                                "32766 characters.\n";
    struct typed_form {
        const char* name;
        std::wstring typed;
    };
    // The two forms differ in how much the line grows in the child. A full path gives way to a
    // module path of about the same length, while the ten units of the bare name are replaced by
    // the whole path, which pushes lines near the limit over it.
    const typed_form forms[] = {
        {"by_full_path", quote_argument(launcher)},
        {"by_name_in_the_current_directory", L"launch_app"},
    };
    process_options from_its_directory = options();
    from_its_directory.current_directory = test_binary_directory();
    bool some_arrived = false, some_refused = false;
    for (const typed_form& form : forms) {
        // The last length, 32766, is the longest line that leaves room for the terminator within
        // 32767 units. The others step down from it, so that the growth of the bare name's line
        // falls on both sides of the limit.
        for (const size_t length : {32700u, 32750u, 32756u, 32760u, 32766u}) {
            SCOPED_TRACE(std::string(form.name) + " at " + std::to_string(length));
            std::wstring line = form.typed + L" hexargs \"two words\"";
            for (unsigned word = 0; line.size() < length; ++word) {
                line += L" w" + std::to_wstring(word);
            }
            line.resize(length);
            // The cut can fall just after a space, and a trailing space belongs to no argument.
            // Writing z over it lengthens the word before, as in w122 becoming w122z, and keeps
            // the line at exactly the wanted length.
            if (line.back() == L' ') line.back() = L'z';
            int count = 0;
            wchar_t** split = CommandLineToArgvW(line.c_str(), &count);
            ASSERT_NE(split, nullptr);
            // The first element is the program's name and is left out, as hexargs is compared with
            // the arguments alone. The strings are copied before LocalFree, which releases the
            // array and its text in one block.
            const std::vector<std::wstring> expected(split + 1, split + count);
            LocalFree(split);
            // The typed name's length is taken off and the quoted module path's added. With the
            // bare name and a quoted path of 60 units, a line of 32700 becomes 32750 and arrives,
            // while one of 32750 becomes 32800 and is refused.
            const size_t child_length = line.size() - form.typed.size() + module_in_line.size();

            const process_result result = run_launcher_command_line(launcher, line, from_its_directory);
            if (child_length <= 32766) {
                some_arrived = true;
                ASSERT_EQ(result.exit_code, 0u) << result.err;
                // Gathers every hexargs line and not just the first, so the size check below also
                // shows that the application reported once.
                const std::vector<std::string> reported = [&] {
                    std::vector<std::string> values;
                    std::istringstream lines(result.out);
                    for (std::string text; std::getline(lines, text);) {
                        if (text.rfind("hexargs=", 0) == 0) values.push_back(text.substr(8));
                    }
                    return values;
                }();
                ASSERT_EQ(reported.size(), 1u) << result.out.substr(0, 2000);
                // Compared within EXPECT_TRUE so that a failure prints the short message; at four
                // digits for each unit the two strings run to well over 100,000 characters.
                EXPECT_TRUE(reported[0] == hex_of(expected)) << "the child's arguments differ from the typed ones";
            } else {
                some_refused = true;
                EXPECT_EQ(result.exit_code, FATAL_EXIT_CODE);
                EXPECT_EQ(result.out, refused);
                EXPECT_EQ(result.err, "");
            }
            EXPECT_TRUE(leftovers().empty());
        }
    }
    // The module path is longer than the bare name, so both outcomes are seen.
    EXPECT_TRUE(some_arrived);
    // Guards the test itself: were the tests built under a path of another length, the chosen
    // lengths could all fall on one side of the limit and leave one of the branches above
    // unchecked.
    EXPECT_TRUE(some_refused);
}

// A line that names only the program, however it is typed, gives the application the module
// path alone: the line is not split, and nothing of the typed name reaches the child's line.
TEST_F(launch, a_start_without_arguments_gives_the_application_the_module_path_alone) {
    const std::wstring launcher = test_binary(L"launch_app.exe");
    const std::string module = narrow_utf8(launcher);
    struct typed_line {
        const char* name;
        std::wstring line;
        std::string original_argv0;  // as the runtime parses the typed name
    };
    const typed_line lines[] = {
        {"quoted_full_path", L"\"" + launcher + L"\"", module},
        {"quoted_with_a_space_then_spaces_and_a_tab", L"\"launch app\"  \t ", "launch app"},
        {"bare_name", L"launch_app", "launch_app"},
        {"bare_name_then_a_tab", L"launch_app\t", "launch_app"},
    };
    process_options from_its_directory = options();
    from_its_directory.current_directory = test_binary_directory();
    for (const typed_line& row : lines) {
        SCOPED_TRACE(row.name);
        const process_result result = run_launcher_command_line(launcher, row.line, from_its_directory);
        ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
        const auto report = report_of(result.out);
        EXPECT_EQ(report.at("argc"), "1");
        EXPECT_EQ(lower(report.at("argv0")), lower(module));
        EXPECT_EQ(report.at("TARVEN_ORIGINAL_ARGV0"), row.original_argv0);
        EXPECT_TRUE(leftovers().empty());
    }
}

// A TEMP longer than GetTempPathW gives fails the directory template: its message and the
// abnormal end, and no directory at the root of the current drive or anywhere else.
TEST_F(launch, a_temp_directory_the_platform_cannot_give_fails_the_template) {
    // Just the names with the launcher's prefix are gathered, and the lists from before and after
    // the run are compared. Directories already at the root therefore do not fail the test, nor do
    // unrelated files that come and go meanwhile.
    const auto root_entries = [] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator("C:\\")) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("onefile_", 0) == 0) names.push_back(name);
        }
        return names;
    };
    const std::vector<std::string> before = root_entries();
    // The last component alone has 300 characters, more than the 260 of MAX_PATH, so the path is
    // too long wherever the fixture's directory lies.
    const std::wstring long_temp = temp_directory.wstring() + L"\\" + std::wstring(300, L't');
    // Both variables are replaced because GetTempPathW looks at TMP before TEMP; with one left
    // alone, the launcher could still get a usable directory.
    process_options long_temp_options = options({{L"TMP", long_temp}, {L"TEMP", long_temp}});
    long_temp_options.current_directory = temp_directory.wstring();
    const process_result result = run(L"launch_app.exe", {L"exit", L"7"}, long_temp_options);
    // This is the code that abort gives in Microsoft's C runtime, and not FATAL_EXIT_CODE.
    EXPECT_EQ(result.exit_code, 3u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'.\n");
    EXPECT_EQ(root_entries(), before);
    EXPECT_TRUE(leftovers().empty());
}

// A packed launcher whose application would sleep for a minute: Ctrl-Break, delivered as the
// platform delivers it, makes the launcher stop the child after its grace period and remove
// the directory, long before the application would have ended.
TEST_F(launch, ctrl_break_while_the_application_runs_stops_it_and_removes_the_directory) {
    fs::path directory;
    running_process launcher = start_sleeping_application(&directory);
    // The helper can return without having found the directory, in which case the path is still
    // empty and the checks at the end would prove nothing.
    ASSERT_EQ(leftovers().size(), 1u);

    const ULONGLONG start = GetTickCount64();
    ASSERT_TRUE(deliver_console_event(launcher.process, CTRL_BREAK_EVENT));
    // STILL_ACTIVE would mean that the launcher had not ended within 30 seconds. The exit code
    // itself is left open.
    EXPECT_NE(launcher.wait(30000), STILL_ACTIVE);
    // The application sleeps for 60 seconds, so an end in under 30 must come from the event and
    // not from the sleep running out.
    EXPECT_LT(GetTickCount64() - start, 30000u);
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
