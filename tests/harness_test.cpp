// The test harness itself: the retry policy for process starts, the repeated run of a launcher
// whose child start Wine refused, and failures that reach the test instead of ending it.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness/process.h"
#include "harness/process_start.h"
#include "harness/scratch_directory.h"
#include "harness/test_time.h"

namespace fs = std::filesystem;

namespace {

// Tests the harness against starts and runs that fail on purpose. The first three tests walk
// tables of cases, naming the row in each failure: scripted start errors, launcher results, and
// real runs of a probe that refuses a set number of times. The others check that failures arrive
// as harness_error, also from worker threads, and the last pair lets this executable start itself
// to see the watchdog end a held test.
struct retry_case {
    const char* name;
    std::vector<DWORD> errors;  // of the attempts in turn; 0 starts
    bool started;
    DWORD attempts;
};

// The last row holds one error more than the attempts allowed, so a retry too many shows up as a
// wrong count instead of running off the list.
const retry_case retry_cases[] = {
    {"started_at_once", {0}, true, 1},
    {"refused_twice_then_started", {ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, 0}, true, 3},
    {"other_error_is_not_retried", {ERROR_FILE_NOT_FOUND, 0}, false, 1},
    {"refused_every_time", std::vector<DWORD>(PROCESS_START_ATTEMPTS + 1, ERROR_INTERNAL_ERROR), false,
     PROCESS_START_ATTEMPTS},
};

TEST(start_retries, follow_the_errors_of_the_attempts) {
    for (const retry_case& row : retry_cases) {
        SCOPED_TRACE(row.name);
        size_t calls = 0;
        DWORD attempts = 0;
        const bool started = start_with_retries(
            [&] {
                // A call beyond the row's list throws from at(), which also fails the test.
                const DWORD error = row.errors.at(calls++);
                SetLastError(error);
                return error == 0;
            },
            &attempts);
        // Read before the checks below, which may make calls that change it.
        const DWORD last_error = GetLastError();
        EXPECT_EQ(started, row.started);
        EXPECT_EQ(attempts, row.attempts);
        EXPECT_EQ(calls, row.attempts);
        if (!row.started) {
            // The error expected is that of the last attempt made: index 0 when nothing is
            // retried, index 5 after six refusals.
            EXPECT_EQ(last_error, row.errors[row.attempts - 1]);
        }
    }
}

struct refusal_case {
    const char* name;
    DWORD exit_code;
    const char* err;
    bool refused;
};

// Each row that expects false differs from the first in one respect, the error number, the exit
// code or the message, so both exit code 2 and the full refusal message are shown to be needed.
const refusal_case refusal_cases[] = {
    {"refused", 2, R"(Error, couldn't launch child ([Error 1359] Internal error.))" "\n", true},
    {"other_error", 2, R"(Error, couldn't launch child ([Error 2] File not found.))" "\n", false},
    {"other_exit_code", 3, R"(Error, couldn't launch child ([Error 1359] Internal error.))" "\n", false},
    {"other_message", 2, R"(Error, load DLL. ([Error 1359] Internal error.))" "\n", false},
    {"no_message", 2, "", false},
};

TEST(child_start_refusal, is_told_by_exit_code_and_message) {
    for (const refusal_case& row : refusal_cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(child_start_refused(row.exit_code, row.err), row.refused);
    }
}

// `refusals` is the N handed to the probe; `exit_code` is that of the last run, and `runs` counts
// the lines the probe wrote.
struct repeat_case {
    const char* name;
    unsigned refusals;
    DWORD exit_code;
    size_t runs;
    bool announced;
};

// With N = 1 the first run counts 1, not above N, and is refused; the repeat counts 2 and starts.
// With N = 2 the repeat is refused too, and its exit code 2 is returned with no third run.
const repeat_case repeat_cases[] = {
    {"not_refused", 0, 0, 1, false},
    {"refused_once", 1, 0, 2, true},
    {"refused_twice", 2, 2, 2, true},
};

TEST(launcher_repeat, happens_once_after_a_refusal_and_removes_what_the_refused_run_left) {
    for (const repeat_case& row : repeat_cases) {
        SCOPED_TRACE(row.name);
        // Made anew for each row, since the probe decides by the lines already in the count file.
        scratch_directory scratch;
        const fs::path temp = scratch / L"temp";
        // Named like a directory the launcher leaves but present before the run, to show that the
        // clean-up spares what it did not see appear.
        fs::create_directories(temp / L"onefile_1_1_earlier");
        const fs::path count_file = scratch / L"runs.txt";
        process_options options;
        options.environment = temp_environment(temp.wstring());
        // The notice of a repeat is looked for in this process's own standard output, not in the
        // probe's.
        testing::internal::CaptureStdout();
        const process_result result = run_launcher_process(
            test_binary(L"harness_probe.exe"), {L"refused", count_file.wstring(), std::to_wstring(row.refusals)},
            options);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result.exit_code, row.exit_code) << result.err;
        // The earlier directory is expected in each row. A second entry is expected only when the
        // last run was refused; after two refusals a third entry would mean that the first run's
        // directory was left behind.
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(temp)) entries.push_back(entry.path().filename().string());
        // What the last run made stays, for the test to see.
        EXPECT_EQ(entries.size(), row.exit_code == 0 ? 1u : 2u);
        EXPECT_TRUE(fs::exists(temp / L"onefile_1_1_earlier"));
        std::ifstream counted(count_file);
        size_t runs = 0;
        for (std::string line; std::getline(counted, line);) ++runs;
        EXPECT_EQ(runs, row.runs);
        EXPECT_EQ(said.find("the run is repeated once") != std::string::npos, row.announced) << said;
    }
}

TEST(harness_failure, a_process_that_cannot_start_fails_the_test_with_the_cause) {
    try {
        run_process(test_binary(L"no_such_probe.exe"), {});
        // Reached only when run_process returns normally, which would otherwise let the test pass
        // without a check.
        ADD_FAILURE() << "no harness_error";
    } catch (const harness_error& error) {
        const std::string what = error.what();
        EXPECT_NE(what.find("no_such_probe.exe"), std::string::npos) << what;
        EXPECT_NE(what.find("error 2 ("), std::string::npos) << what;
    }
}

TEST(harness_failure, a_failure_in_a_worker_thread_reaches_the_caller_and_stops_new_tasks) {
    std::atomic<size_t> begun{0};
    // Task 3 fails almost at once, while the pause in the other tasks keeps the four workers from
    // getting through all 1000 before the failure can stop them.
    EXPECT_THROW(run_in_parallel(1000, 4,
                                 [&](size_t i) {
                                     ++begun;
                                     if (i == 3) throw harness_error("task 3 failed");
                                     Sleep(1);
                                 }),
                 harness_error);
    EXPECT_LT(begun.load(), 1000u);
    // Without a failure each index must run exactly once; a total alone would miss one task
    // skipped and another run twice.
    std::vector<std::atomic<int>> runs(100);
    run_in_parallel(runs.size(), 4, [&](size_t i) { ++runs[i]; });
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

}  // namespace

// A test that a platform call holds for good is ended by the watchdog soon after its budget,
// with the watchdog's exit code, and says what it was waiting for.
TEST(harness_watchdog, ends_a_test_held_past_its_budget_and_says_what_it_waited_for) {
    process_options options;
    // With 2000 ms the watchdog acts at its first poll from 2250 ms on, so the test stays short.
    options.environment[L"TARVEN_TEST_BUDGET_MS"] = L"2000";
    const process_result result =
        run_process(test_binary(L"harness_test.exe"),
                    {L"--gtest_filter=harness_watchdog.DISABLED_held_for_good", L"--gtest_also_run_disabled_tests"},
                    options);
    EXPECT_EQ(result.exit_code, TEST_WATCHDOG_EXIT_CODE) << result.out;
    EXPECT_NE(result.out.find("watchdog: harness_watchdog.DISABLED_held_for_good has run for"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("watchdog: waiting for an event that nobody sets"), std::string::npos) << result.out;
}

// Run by the test above only.
TEST(harness_watchdog, DISABLED_held_for_good) {
    // It needs a name to live through the wait below; a temporary would leave the register at the
    // end of this line.
    const waiting_for note("an event that nobody sets");
    // The event has no name and starts unset, and the wait has no limit taken from the budget, so
    // only the watchdog can end this test.
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(never, INFINITE);
    CloseHandle(never);
}
