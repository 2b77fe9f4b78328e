// Whole launchers under faults, load and hostile input: console events at every phase, many
// launchers at once, a stale environment, disk faults, extreme paths and random command lines.
// The randomised tests use a fixed seed; TARVEN_RELIABILITY_RUNS asks for more runs.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness/console_event.h"
#include "harness/process.h"
#include "harness/scratch_directory.h"
#include "harness/test_time.h"
#include "harness/wine_host.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD FATAL_EXIT_CODE = 2;
constexpr DWORD CHILD_GRACE_MS = 5000;
constexpr DWORD HANG_LIMIT_MS = 30000;
constexpr unsigned SEED = 20240917;

unsigned configured_runs(unsigned fallback) {
    wchar_t text[32];
    const DWORD length = GetEnvironmentVariableW(L"TARVEN_RELIABILITY_RUNS", text, 32);
    const unsigned value = length > 0 && length < 32 ? wcstoul(text, nullptr, 10) : 0;
    return value > 0 ? value : fallback;
}

std::vector<std::string> values_of(const std::string& output, const std::string& key) {
    std::vector<std::string> values;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
    }
    return values;
}


process_options options_for(const fs::path& temp, environment_changes extra = {}) {
    process_options result;
    result.environment = temp_environment(temp.wstring());
    for (auto& [name, value] : extra) result.environment[name] = value;
    return result;
}

// A temp directory of the test's own; its removal reaches the deepest paths.
class reliability : public ::testing::Test {
protected:
    scratch_directory scratch;
    const fs::path& temp_directory = scratch.path();
};

// --- console events --------------------------------------------------------------------------

// The processes whose parent is the given one.
std::vector<DWORD> children_of(DWORD parent) {
    std::vector<DWORD> children;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return children;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == parent && entry.th32ProcessID != parent) {
            children.push_back(entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    return children;
}

enum class moment { at_random, at_start, target_appears, child_runs, child_gone };
enum class phase { before_target, extraction, child, cleanup, launcher_gone };
const char* const PHASE_NAMES[] = {"before the target directory", "extraction", "child running",
                                   "cleanup", "launcher already gone"};

struct event_run {
    bool bulky = false;
    DWORD child_sleep_ms = 0;
    DWORD child_code = 0;
    DWORD event_code = CTRL_BREAK_EVENT;
    moment when = moment::at_random;
    DWORD delay_ms = 0;
};

struct event_outcome {
    phase hit = phase::before_target;
    bool delivered = false;
    bool hung = false;
    DWORD launcher_code = 0;
    bool child_seen = false;
    DWORD child_code = STILL_ACTIVE;
    ULONGLONG launcher_end_ms = 0;  // from the delivery
    std::string leftovers;
    std::string launcher_error;  // what the launcher wrote to standard error
    std::string seen;  // for a run that hung: which process ran on, what the directory held
};

// Starts a launcher, waits for the moment, delivers the event the way the platform does (a
// thread at the control routine) and watches what follows.
event_outcome run_with_event(const event_run& run, const fs::path& temp) {
    event_outcome outcome;
    running_process launcher =
        start_process(test_binary(run.bulky ? L"launch_bulky.exe" : L"launch_app.exe"),
                      {L"sleep", std::to_wstring(run.child_sleep_ms), std::to_wstring(run.child_code)},
                      options_for(temp));
    HANDLE child = nullptr;
    bool child_ended = false;
    const ULONGLONG start = GetTickCount64();
    // Under Wine a control thread started while the process's loader is still at work can
    // freeze the process for good; the platform's own console does not start it there. The
    // launcher loads its libraries at its start and before its walk, all before the target
    // directory exists, but for user32, which its session window's thread loads meanwhile; so
    // every delivery waits until the target directory and the session window exist.
    while ((directory_entries(temp.wstring()).empty() || session_window_of(launcher.id) == nullptr) &&
           WaitForSingleObject(launcher.process, 1) == WAIT_TIMEOUT && GetTickCount64() - start < HANG_LIMIT_MS) {
    }
    for (;;) {
        const bool launcher_alive = WaitForSingleObject(launcher.process, 0) == WAIT_TIMEOUT;
        if (child == nullptr) {
            for (DWORD id : children_of(launcher.id)) {
                child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
                if (child != nullptr && !created_in_life_of(child, launcher.process)) {
                    CloseHandle(child);  // a process of an earlier owner of the launcher's id
                    child = nullptr;
                }
                if (child != nullptr) break;
            }
        }
        child_ended = child != nullptr && WaitForSingleObject(child, 0) == WAIT_OBJECT_0;
        const bool target_seen = !directory_entries(temp.wstring()).empty();
        if (!launcher_alive) {
            outcome.hit = phase::launcher_gone;
        } else if (child != nullptr) {
            outcome.hit = child_ended ? phase::cleanup : phase::child;
        } else {
            outcome.hit = target_seen ? phase::extraction : phase::before_target;
        }
        bool now = false;
        switch (run.when) {
            case moment::at_random: now = GetTickCount64() - start >= run.delay_ms; break;
            case moment::at_start: now = true; break;
            case moment::target_appears: now = outcome.hit != phase::before_target; break;
            case moment::child_runs: now = outcome.hit == phase::child || outcome.hit > phase::child; break;
            case moment::child_gone: now = outcome.hit >= phase::cleanup; break;
        }
        if (now || !launcher_alive || GetTickCount64() - start > HANG_LIMIT_MS) break;
        if (run.when == moment::child_gone && child != nullptr && !child_ended) {
            // Awaited, not polled: the cleanup after the child is short, and a loaded machine
            // polls slowly.
            WaitForSingleObject(child, HANG_LIMIT_MS);
            continue;
        }
        Sleep(2);
    }
    outcome.child_seen = child != nullptr;
    const waiting_for note([&] {
        return "launcher " + std::to_string(launcher.id) + " to end after the event at " +
               PHASE_NAMES[static_cast<int>(outcome.hit)] + "; its temp directory holds: " + entries_text(temp.wstring());
    });
    const ULONGLONG delivery = GetTickCount64();
    outcome.delivered = outcome.hit != phase::launcher_gone && deliver_console_event(launcher.process, run.event_code);
    outcome.launcher_code = launcher.wait(HANG_LIMIT_MS);
    outcome.launcher_end_ms = GetTickCount64() - delivery;
    outcome.hung = outcome.launcher_code == STILL_ACTIVE;
    if (child != nullptr) {
        if (WaitForSingleObject(child, within_test_budget(HANG_LIMIT_MS)) != WAIT_OBJECT_0) outcome.hung = true;
    }
    if (outcome.hung) {
        outcome.seen = std::string("the event ") + (outcome.delivered ? "was delivered" : "was not delivered") +
                       "; after " + std::to_string(GetTickCount64() - delivery) + " ms the launcher " +
                       (outcome.launcher_code == STILL_ACTIVE ? "still ran" : "had ended") + ", its child " +
                       (child == nullptr ? "was never seen"
                                         : WaitForSingleObject(child, 0) == WAIT_OBJECT_0 ? "had ended" : "still ran") +
                       ", the temp directory held: " + entries_text(temp.wstring());
    }
    if (child != nullptr) {
        GetExitCodeProcess(child, &outcome.child_code);
        if (outcome.child_code == STILL_ACTIVE) TerminateProcess(child, 1);
        CloseHandle(child);
    }
    outcome.leftovers = entries_text(temp.wstring());
    outcome.launcher_error = launcher.error_output();
    return outcome;
}

constexpr int SHORT_PHASE_ATTEMPTS = 5;

// The phase that a run at one of the two short moments is meant for: the extraction once the
// target directory and the session window exist (the window comes late in a bulky extraction),
// the cleanup once the child has ended.
bool meant_phase_missed(const event_run& run, phase hit) {
    return (run.when == moment::target_appears && hit != phase::extraction) ||
           (run.when == moment::child_gone && hit != phase::cleanup);
}

// The outcomes of one planned run, each checked. A run whose launcher met Wine's refusal to
// start its child is announced and made once more in an emptied temp directory; a run meant for
// a short phase that reached the launcher elsewhere is announced and made again, up to
// SHORT_PHASE_ATTEMPTS times, its earlier outcomes kept.
std::vector<event_outcome> run_with_event_until_its_moment(const event_run& run, const fs::path& temp) {
    const wchar_t* launcher = run.bulky ? L"launch_bulky.exe" : L"launch_app.exe";
    std::vector<event_outcome> outcomes;
    bool repeated_refusal = false;
    for (int attempt = 1;;) {
        const event_outcome outcome = run_with_event(run, temp);
        if (!outcome.child_seen && !repeated_refusal &&
            child_start_refused(outcome.launcher_code, outcome.launcher_error)) {
            announce_repeated_run(launcher, outcome.launcher_error);
            repeated_refusal = true;
            for (const std::wstring& name : directory_entries(temp.wstring())) {
                std::error_code ignored;
                fs::remove_all(extended_path((temp / name).wstring()), ignored);
            }
            continue;
        }
        outcomes.push_back(outcome);
        if (!meant_phase_missed(run, outcome.hit) || attempt == SHORT_PHASE_ATTEMPTS) {
            return outcomes;
        }
        std::printf("note: %s: the event meant for a short phase came at %s; the run is made again\n",
                    narrow_utf8(launcher).c_str(), PHASE_NAMES[static_cast<int>(outcome.hit)]);
        ++attempt;
    }
}

// The runs of the event test: some at chosen moments, the rest at random moments from a
// fixed seed. A child sleeping 60 s ignores the event (only its parent receives it).
std::vector<event_run> event_plan(unsigned count) {
    std::vector<event_run> plan = {
        {false, 200, 11, CTRL_C_EVENT, moment::at_start, 0},
        {true, 300, 12, CTRL_BREAK_EVENT, moment::target_appears, 0},
        {true, 1500, 13, CTRL_C_EVENT, moment::child_runs, 0},
        {true, 300, 14, CTRL_BREAK_EVENT, moment::child_gone, 0},
        {true, 60000, 15, CTRL_BREAK_EVENT, moment::child_runs, 0},
        {false, 60000, 16, CTRL_C_EVENT, moment::child_runs, 0},
    };
    std::mt19937 generator(SEED);
    while (plan.size() < count) {
        event_run run;
        const unsigned kind = generator() % 8;
        run.bulky = kind < 6;
        run.child_sleep_ms = kind == 0 ? 0 : 300;
        run.child_code = 20 + static_cast<DWORD>(plan.size());
        run.event_code = generator() % 2 == 0 ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
        run.delay_ms = static_cast<DWORD>(generator() % (run.bulky ? 1400 : 400));
        plan.push_back(run);
    }
    return plan;
}

TEST_F(reliability, console_events_at_every_phase_leave_nothing_and_keep_the_child_rules) {
    const std::vector<event_run> plan = event_plan(configured_runs(50));
    std::vector<std::vector<event_outcome>> attempts(plan.size());
    run_in_parallel(plan.size(), 4, [&](size_t i) {
        const fs::path temp = temp_directory / ("run" + std::to_string(i));
        fs::create_directories(temp);
        attempts[i] = run_with_event_until_its_moment(plan[i], temp);
    });

    unsigned phase_counts[5] = {};
    for (size_t i = 0; i < plan.size(); ++i) {
        for (const event_outcome& outcome : attempts[i]) {
            const event_run& run = plan[i];
            SCOPED_TRACE("run " + std::to_string(i) + " at " + PHASE_NAMES[static_cast<int>(outcome.hit)] +
                         ", launcher exit " + std::to_string(outcome.launcher_code) + ", child exit " +
                         std::to_string(outcome.child_code) + ", launcher ended " +
                         std::to_string(outcome.launcher_end_ms) + " ms after the event");
            ++phase_counts[static_cast<int>(outcome.hit)];
            EXPECT_FALSE(outcome.hung) << outcome.seen;
            // The launcher ends with its child's code, or with the code of an interrupted run (a
            // child that the cleanup ended, or none yet), or, before its handler is registered,
            // as the system's handler ends a process (Wine's with 0); never through a fault.
            const bool interrupted = outcome.launcher_code == STATUS_CONTROL_C_EXIT;
            const bool before_handler = outcome.hit == phase::before_target && outcome.launcher_code == 0;
            EXPECT_TRUE(interrupted || before_handler || outcome.launcher_code == run.child_code)
                << outcome.launcher_code;
            EXPECT_EQ(outcome.leftovers, "");
            if (outcome.hit == phase::child && outcome.delivered) {
                const bool ignores = run.child_sleep_ms > CHILD_GRACE_MS;
                EXPECT_EQ(outcome.child_code, ignores ? static_cast<DWORD>(STATUS_CONTROL_C_EXIT) : run.child_code);
                if (ignores) {
                    EXPECT_GE(outcome.launcher_end_ms, CHILD_GRACE_MS);
                }
            } else if (outcome.child_seen && outcome.hit != phase::child) {
                EXPECT_EQ(outcome.child_code, run.child_code);
            }
        }
    }
    std::string histogram;
    for (int p = 0; p < 5; ++p) histogram += std::string(PHASE_NAMES[p]) + ": " + std::to_string(phase_counts[p]) + "; ";
    RecordProperty("phases", histogram);
    std::printf("console events, %zu runs: %s\n", plan.size(), histogram.c_str());
    // Before the target directory is left to the probe-based test of an event before the header.
    for (int p = 1; p < 4; ++p) EXPECT_GT(phase_counts[p], 0u) << PHASE_NAMES[p] << " never hit";
}

// --- many at once, stale environment --------------------------------------------------------

TEST_F(reliability, twenty_launchers_at_once_get_distinct_directories_and_their_own_codes) {
    constexpr int COUNT = 20;
    std::vector<process_result> results(COUNT);
    run_in_parallel(COUNT, COUNT, [&](size_t i) {
        results[i] = run_launcher_process(test_binary(L"launch_app.exe"), {L"sleep", L"500", std::to_wstring(30 + i)},
                                  options_for(temp_directory));
    });
    std::map<std::string, int> directories;
    for (int i = 0; i < COUNT; ++i) {
        EXPECT_EQ(results[i].exit_code, static_cast<DWORD>(30 + i)) << results[i].out << results[i].err;
        const std::string library = report_of(results[i].out)["library_path"];
        ASSERT_FALSE(library.empty()) << results[i].out;
        ++directories[fs::path(widen_utf8(library)).parent_path().string()];
    }
    EXPECT_EQ(directories.size(), static_cast<size_t>(COUNT));
    EXPECT_EQ(entries_text(temp_directory.wstring()), "");
}

TEST_F(reliability, stale_or_hostile_run_variables_give_a_fresh_directory_and_spare_the_old_one) {
    // An earlier run, its directory made again as if it had been left behind.
    const process_result earlier = run_launcher_process(test_binary(L"launch_app.exe"), {L"report"}, options_for(temp_directory));
    ASSERT_EQ(earlier.exit_code, 0u) << earlier.out;
    const auto report = report_of(earlier.out);
    const fs::path stale = fs::path(widen_utf8(report.at("library_path"))).parent_path();
    const std::string stale_name = stale.filename().string();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(stale_name, parts, std::regex("onefile_(\\d+)_(\\d{6})_(.{11})"))) << stale_name;
    fs::create_directories(stale);
    std::ofstream(stale / "launch_app.dll") << "left by an earlier run";
    // Held as a run that still lives holds its own (its launcher killed, its child running),
    // so that the sweep of the later starts leaves it: what is seen is what the variables do.
    HANDLE live_run = CreateFileW(stale.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(live_run, INVALID_HANDLE_VALUE);

    running_process other_program = start_process(test_binary(L"reliability_probe.exe"), {});
    other_program.wait();
    const std::wstring ended_pid = std::to_wstring(other_program.id);
    const std::wstring own_pid = std::to_wstring(GetCurrentProcessId());  // runs, another program
    const std::wstring stale_time = widen_utf8(parts[2]), stale_random = widen_utf8(parts[3]);
    struct stale_case {
        const char* name;
        std::optional<std::wstring> parent;
    };
    const stale_case cases[] = {
        {"earlier_parent", widen_utf8(parts[1])}, {"ended_process", ended_pid},
        {"other_program", own_pid},               {"garbage", std::wstring(L"12x")},
        {"hex", std::wstring(L"0x1A")},           {"huge", std::wstring(L"99999999999")},
        {"negative", std::wstring(L"-4")},        {"absent", std::nullopt},
    };
    std::map<std::string, int> fresh;
    for (const stale_case& row : cases) {
        SCOPED_TRACE(row.name);
        const process_result result = run_launcher_process(
            test_binary(L"launch_app.exe"), {L"report"},
            options_for(temp_directory, {{L"TARVEN_ONEFILE_PARENT", row.parent},
                                         {L"TARVEN_ONEFILE_TIME_US", stale_time},
                                         {L"TARVEN_ONEFILE_RANDOM", stale_random},
                                         {L"TARVEN_ONEFILE_START", std::wstring(L"133000000000000000")}}));
        ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
        const auto now = report_of(result.out);
        const fs::path directory = fs::path(widen_utf8(now.at("library_path"))).parent_path();
        EXPECT_NE(directory.filename().string(), stale_name);
        EXPECT_EQ(directory.filename().string().rfind("onefile_" + now.at("TARVEN_ONEFILE_PARENT") + "_", 0), 0u);
        if (row.parent) {
            EXPECT_NE(now.at("TARVEN_ONEFILE_PARENT"), narrow_utf8(*row.parent));
        }
        ++fresh[directory.filename().string()];
        EXPECT_EQ(entries_text(temp_directory.wstring()), stale_name + " ");
        EXPECT_EQ(entries_text(stale.wstring()), "launch_app.dll ");
    }
    EXPECT_EQ(fresh.size(), std::size(cases));
    CloseHandle(live_run);
}

// --- disk faults -----------------------------------------------------------------------------


TEST_F(reliability, disk_faults_end_with_the_exact_message_and_start_no_child) {
    struct fault_case {
        const char* name;
        const wchar_t* launcher;
        std::wstring mount_options;  // empty: no volume
        bool temp_is_a_file;
        DWORD write_error;  // 0: the open fails
    };
    const fault_case cases[] = {
        {"temp_is_a_file", L"launch_app.exe", L"", true, 0},
        {"read_only_volume", L"launch_app.exe", L"ro,size=1m", false, 0},
        {"volume_full", L"launch_bulky.exe", L"size=4m", false, ERROR_DISK_FULL},
    };
    for (const fault_case& row : cases) {
        SCOPED_TRACE(row.name);
        fs::path temp = temp_directory / row.name;
        std::optional<small_volume> volume;
        if (!row.mount_options.empty()) {
            volume.emplace(temp.wstring(), row.mount_options);
            if (!volume->mounted()) {
                std::printf("%s: not run, this host lets no tmpfs be mounted\n", row.name);
                continue;
            }
        }
        if (row.temp_is_a_file) std::ofstream(temp) << "a file";
        const process_result result = run_process(test_binary(row.launcher), {L"report"}, options_for(temp));
        EXPECT_EQ(result.exit_code, FATAL_EXIT_CODE);
        EXPECT_EQ(result.out, "");  // no child: it would report
        if (row.write_error != 0) {
            EXPECT_EQ(result.err, "Error, couldn't unpack file to target path. ([Error " +
                                      std::to_string(row.write_error) + "] " + system_text(row.write_error) + ")\n");
        } else {
            const std::string prefix = "Error, failed to open '" + narrow_utf8(temp.wstring()) + "\\onefile_";
            const std::string suffix = "\\launch_app.dll' for writing.\n";
            const std::string& err = result.err;
            ASSERT_GT(err.size(), prefix.size() + suffix.size()) << err;
            EXPECT_EQ(err.substr(0, prefix.size()), prefix);
            EXPECT_EQ(err.substr(err.size() - suffix.size()), suffix);
            const std::string middle = err.substr(prefix.size(), err.size() - prefix.size() - suffix.size());
            EXPECT_TRUE(std::regex_match(middle, std::regex("\\d+_\\d{6}_[^\\\\]{11}"))) << err;
        }
        if (row.temp_is_a_file) {
            std::ifstream in(temp);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(content, "a file");
        }
    }
}

// --- paths -----------------------------------------------------------------------------------

TEST_F(reliability, unicode_names_and_a_temp_with_spaces_and_non_ascii_characters) {
    const fs::path temp = temp_directory / L"Temp dir \u00e9\u4e2d \U0001F600";
    fs::create_directories(temp);
    const process_result result = run_launcher_process(test_binary(L"launch_names.exe"), {L"list"}, options_for(temp));
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    std::vector<std::string> files = values_of(result.out, "file");
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected = {
        narrow_utf8(L"data\\\U0001F600 smile \U00010348.txt"),
        narrow_utf8(L"data\\e\u0301te\u0301 n\u0303\\combined.txt"),
        narrow_utf8(L"data\\\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627\\\u202eright to left.txt"),
        "launch_app.dll",
        "launch_dependency.dll",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
    const std::string library = report_of(result.out).at("library_path");
    EXPECT_EQ(fs::path(widen_utf8(library)).parent_path().parent_path(), temp);
    EXPECT_EQ(entries_text(temp.wstring()), "");
}

// --- arguments -------------------------------------------------------------------------------

std::wstring random_vector_text(std::mt19937& generator) {
    static const std::wstring pieces[] = {
        L"a", L"Z9", L" ", L"  ", L"\t", L"\"", L"\"\"", L"\\", L"\\\\", L"\\\\\\", L"\\\"", L"\\\\\"",
        L"\u00e9", L"\u4e2d", L"\U0001F600", L"\u05d0\u05d1", L"e\u0301", L"-x", L"=", L"\u00a0", L"\n"};
    std::wstring text;
    for (size_t n = generator() % 9; n > 0; --n) text += pieces[generator() % std::size(pieces)];
    return text;
}

std::string hex_vector(const std::vector<std::wstring>& arguments) {
    std::string text = "hexargs=" + std::to_string(arguments.size()) + ":";
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) text += ',';
        for (wchar_t unit : arguments[i]) {
            char hex[8];
            snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(unit));
            text += hex;
        }
    }
    return text;
}

// The launcher splits its command line by the rules of CommandLineToArgvW and the child gets
// exactly that vector; each command line carries a number of random vectors' text.
TEST_F(reliability, random_command_lines_reach_the_application_as_the_platform_splits_them) {
    constexpr unsigned VECTORS_PER_LINE = 25;
    const unsigned vectors = 20 * configured_runs(50);
    const unsigned lines = (vectors + VECTORS_PER_LINE - 1) / VECTORS_PER_LINE;
    std::mt19937 generator(SEED);
    std::vector<std::wstring> tails(lines);
    for (std::wstring& tail : tails) {
        for (unsigned v = 0; v < VECTORS_PER_LINE; ++v) tail += L" " + random_vector_text(generator);
    }
    const std::wstring launcher = test_binary(L"launch_app.exe");
    std::vector<std::string> from_launcher(lines);
    run_in_parallel(lines, 4, [&](size_t i) {
        const process_result result = run_launcher_command_line(
            launcher, quote_argument(launcher) + L" hexargs" + tails[i], options_for(temp_directory));
        const std::vector<std::string> reported = values_of(result.out, "hexargs");
        from_launcher[i] = reported.size() == 1 ? reported[0] : "(exit " + std::to_string(result.exit_code) + ")";
    });
    for (unsigned i = 0; i < lines; ++i) {
        const std::wstring line = quote_argument(launcher) + L" hexargs" + tails[i];
        int count = 0;
        wchar_t** split = CommandLineToArgvW(line.c_str(), &count);
        ASSERT_NE(split, nullptr);
        const std::vector<std::wstring> expected(split + 1, split + count);
        LocalFree(split);
        EXPECT_EQ(from_launcher[i], hex_vector(expected).substr(8)) << "line " << i << ":" << narrow_utf8(tails[i]);
    }
    EXPECT_EQ(entries_text(temp_directory.wstring()), "");
}

}  // namespace
