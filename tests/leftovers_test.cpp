// What runs leave behind, whatever ends them: launchers killed at random moments, the end of the
// session, failed runs, a program of the application that holds a file, a directory swapped for
// a link, and what the sweep of later starts removes and refuses. Real launchers under Wine.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cleanup/run_cleanup.h"
#include "cleanup/tree_deletion.h"
#include "harness/console_event.h"
#include "harness/process.h"
#include "harness/process_start.h"
#include "harness/scratch_directory.h"
#include "harness/test_time.h"
#include "harness/wine_host.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD CHILD_GONE_LIMIT_MS = 2000;
constexpr DWORD LAUNCHER_GONE_LIMIT_MS = 5000;
// The session window's answer to the session's end: the application's 4.5 s, its end, the
// deletion.
constexpr DWORD SESSION_END_LIMIT_MS = 15000;
constexpr DWORD HANG_LIMIT_MS = 30000;
constexpr unsigned SEED = 20261221;
constexpr unsigned KILLED_RUNS_PER_WAY = 10;
constexpr unsigned KILL_WORKERS = 6;
constexpr unsigned KILLED_RUN_STARTS = 3;


// The run directories of one launcher: their names start with its process id.
std::vector<std::wstring> directories_of(const fs::path& temp, DWORD launcher_id) {
    const std::wstring prefix = L"onefile_" + std::to_wstring(launcher_id) + L"_";
    std::vector<std::wstring> found;
    for (const std::wstring& name : directory_entries(temp.wstring())) {
        if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
}

// Every file below the directory with its size, "relative:size" a line; links not followed.
std::string tree_listing(const fs::path& directory, const std::wstring& prefix = L"") {
    std::string listing;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((extended_path(directory) + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return "(unreadable)";
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            listing += tree_listing(directory / name, prefix + name + L"\\");
        } else {
            const ULONGLONG size = (static_cast<ULONGLONG>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
            listing += narrow_utf8(prefix + name) + ":" + std::to_string(size) + "\n";
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return listing;
}

void write_text(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

process_options options_for(const fs::path& temp) {
    process_options result;
    result.environment = temp_environment(temp.wstring());
    return result;
}

// The launcher's child, opened with the rights to wait and read its code; null when none runs.
// The launcher's child runs the launcher's own image; other programs that a launcher starts
// (under Wine the desktop process of a new desktop) are not it.
HANDLE child_of(const running_process& launcher, DWORD* child_id = nullptr) {
    std::wstring image;
    {
        wchar_t path[MAX_PATH * 4];
        DWORD length = static_cast<DWORD>(std::size(path));
        if (QueryFullProcessImageNameW(launcher.process, 0, path, &length)) {
            image = std::wstring(path, length);
            image = image.substr(image.find_last_of(L'\\') + 1);
        }
    }
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE child = nullptr;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && child == nullptr; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID != launcher.id || entry.th32ProcessID == launcher.id) continue;
        if (!image.empty() && _wcsicmp(entry.szExeFile, image.c_str()) != 0) continue;
        child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                            entry.th32ProcessID);
        if (child != nullptr && !created_in_life_of(child, launcher.process)) {
            CloseHandle(child);
            child = nullptr;
        }
        if (child != nullptr && child_id != nullptr) *child_id = entry.th32ProcessID;
    }
    CloseHandle(snapshot);
    return child;
}

bool module_loaded(DWORD process_id, const wchar_t* module_name) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, process_id);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    MODULEENTRY32W module{};
    module.dwSize = sizeof module;
    bool found = false;
    for (BOOL more = Module32FirstW(snapshot, &module); more && !found; more = Module32NextW(snapshot, &module)) {
        found = _wcsicmp(module.szModule, module_name) == 0;
    }
    CloseHandle(snapshot);
    return found;
}

bool ended_within(HANDLE process, DWORD limit_ms) {
    return WaitForSingleObject(process, within_test_budget(limit_ms)) == WAIT_OBJECT_0;
}

// Starts a program with no standard handles, so what it reports stays out of the test's output.
running_process start_quietly(const std::wstring& program, const std::wstring& command_line,
                              const process_options& options, HANDLE output = nullptr,
                              const wchar_t* desktop = nullptr) {
    running_process started;
    std::vector<wchar_t> environment = make_environment_block(options.environment);
    std::wstring writable = command_line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.lpDesktop = const_cast<wchar_t*>(desktop);
    PROCESS_INFORMATION info{};
    if (start_with_retries([&] {
            return CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, output != nullptr,
                                  CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &info) != FALSE;
        })) {
        CloseHandle(info.hThread);
        started.process = info.hProcess;
        started.id = info.dwProcessId;
    }
    return started;
}

running_process start_launcher(const wchar_t* launcher, const std::wstring& arguments, const process_options& options,
                               HANDLE output = nullptr) {
    const std::wstring program = test_binary(launcher);
    return start_quietly(program, quote_argument(program) + L" " + arguments, options, output);
}

// A file that a started process writes its standard output to, read while it runs.
struct output_file {
    fs::path path;
    HANDLE handle = INVALID_HANDLE_VALUE;
    explicit output_file(const fs::path& file) : path(file) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             &inheritable, CREATE_ALWAYS, 0, nullptr);
    }
    ~output_file() { CloseHandle(handle); }
    std::string text() const {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return {};
        char buffer[8192];
        DWORD got = 0;
        ReadFile(file, buffer, sizeof buffer, &got, nullptr);
        CloseHandle(file);
        return std::string(buffer, got);
    }
};

// A start that sweeps, in the given temp directory: the sweep runs beside the application and
// ends with the launcher, so the application stays long enough for a few leftovers to go.
constexpr const wchar_t* SWEEP_TIME_MS = L"1500";
DWORD next_start(const fs::path& temp, const wchar_t* application_ms = SWEEP_TIME_MS) {
    process_options options = options_for(temp);
    options.timeout_ms = HANG_LIMIT_MS;
    const process_result result = run_process(test_binary(L"launch_app.exe"), {L"sleep", application_ms, L"0"}, options);
    return result.timed_out ? STILL_ACTIVE : result.exit_code;
}

// A directory of the test's own below the temp directory, removed with what remains.
class leftovers : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        temp_directory = fs::temp_directory_path() / (std::string("tarven_left_") + info->name());
        remove_everything();
        fs::create_directories(temp_directory);
    }
    void TearDown() override { remove_everything(); }

    // Host links first, which Wine cannot remove itself.
    void remove_everything() {
        const std::string unix_path = host_path(temp_directory.wstring());
        if (!unix_path.empty() && GetFileAttributesW(temp_directory.c_str()) != INVALID_FILE_ATTRIBUTES) {
            run_host_program(L"/usr/bin/find", quote_argument(widen_utf8(unix_path)) + L" -type l -delete");
            for (int i = 0; i < 100 && has_reparse_point(temp_directory); ++i) Sleep(20);
        }
        std::error_code ignored;
        fs::remove_all(extended_path(temp_directory), ignored);
    }
    static bool has_reparse_point(const fs::path& directory) {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((extended_path(directory) + L"\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return false;
        bool seen = false;
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) seen = true;
            else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) seen = seen || has_reparse_point(directory / name);
        } while (!seen && FindNextFileW(search, &found));
        FindClose(search);
        return seen;
    }
    fs::path temp_directory;
};

// --- killed launchers ----------------------------------------------------------------------

enum class kill_way { terminate_process, kill_9, sigterm };
const char* const KILL_WAY_NAMES[] = {"TerminateProcess", "kill -9", "SIGTERM"};

struct killed_run {
    kill_way way = kill_way::terminate_process;
    DWORD delay_ms = 0;  // after the run's directory appears, or its child
    // Waits for the child before the delay: on a loaded machine the extraction can outlast
    // every delay drawn, and the child's phase is still tried in every pass.
    bool once_the_child_runs = false;
    bool in_shared_temp = false;
};

struct killed_outcome {
    bool launcher_ended = false;
    bool child_seen = false;
    bool child_gone_in_time = true;
    ULONGLONG child_gone_ms = 0;  // from the launcher's end
    bool during_extraction = false;
    DWORD next_start_code = 0;
    unsigned starts = 0;  // the starts it took
    std::string left;  // the killed run's directories after the next starts
    std::string temp_left;  // everything in a temp directory of its own
    // The killed launcher's id named a live process again during the next start: Wine reuses
    // ids at once, often for a process of that very start, and the sweep rightly spares a
    // directory whose id is alive.
    bool id_taken_again = false;
    std::string seen;  // when the launcher did not end: what was known of the run then
};

// Watches whether an id names a live process at any moment from construction to stop(). A
// process lives for tens of milliseconds at the least, so a millisecond's poll misses none.
class live_id_watch {
public:
    explicit live_id_watch(DWORD id) : thread_([this, id] {
        do {
            HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
            if (process != nullptr) {
                if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) seen_alive_ = true;
                CloseHandle(process);
            }
            Sleep(1);
        } while (!stopped_);
    }) {}
    ~live_id_watch() { stop(); }
    bool stop() {
        stopped_ = true;
        if (thread_.joinable()) thread_.join();
        return seen_alive_;
    }

private:
    std::atomic<bool> stopped_{false};
    std::atomic<bool> seen_alive_{false};
    std::thread thread_;
};

// The killed runs of the shared temp directory take turns, each from its launcher's start to
// its next start's look: every launcher sweeps once its child runs, and two sweeps at once may
// each leave a directory that the other is removing, for a later start to take.
std::mutex shared_temp_turn;

// Signals the process whose first command-line word is the marker, from the host, and waits
// for the host's report: the pids signalled, "missing" when none bore the marker, or what kept
// the report from coming.
std::string signal_on_host(const std::wstring& marker, const wchar_t* signal, const fs::path& report) {
    const std::string script = host_path(test_binary(L"signal_wine_process.sh"));
    const std::string report_path = host_path(report.wstring());
    if (script.empty() || report_path.empty()) return "(no host path for the signal script)";
    if (!run_host_program(L"/bin/sh", quote_argument(widen_utf8(script)) + L" " + marker + L" " + signal + L" " +
                                          quote_argument(widen_utf8(report_path)))) {
        return "(the signal script could not be started)";
    }
    if (!await_until([&] { return fs::exists(report); }, HANG_LIMIT_MS, nullptr)) {
        return "(the signal script had not reported after " + std::to_string(HANG_LIMIT_MS) + " ms)";
    }
    std::string text = read_text(report);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Starts a bulky launcher whose first command-line word is a marker of its own (the child's is
// its module path, so the host's signal finds the launcher alone), kills it the given way, and
// sees what follows.
killed_outcome run_and_kill(const killed_run& run, const fs::path& temp, const std::wstring& marker,
                            const fs::path& signal_report) {
    killed_outcome outcome;
    std::unique_lock<std::mutex> turn(shared_temp_turn, std::defer_lock);
    if (run.in_shared_temp) turn.lock();
    running_process launcher = start_quietly(test_binary(L"launch_bulky.exe"), marker + L" sleep 60000 5", options_for(temp));
    if (launcher.process == nullptr) {
        outcome.seen = "the launcher could not be started: error " + std::to_string(GetLastError());
        return outcome;
    }
    await_until([&] { return !directories_of(temp, launcher.id).empty(); }, HANG_LIMIT_MS, launcher.process);
    HANDLE child = nullptr;
    if (run.once_the_child_runs) {
        await_until([&] { return (child = child_of(launcher)) != nullptr; }, HANG_LIMIT_MS, launcher.process);
        if (child != nullptr) CloseHandle(child);
    }
    Sleep(run.delay_ms);
    child = child_of(launcher);
    outcome.during_extraction = child == nullptr;
    std::string signalled = "TerminateProcess";
    switch (run.way) {
        case kill_way::terminate_process: TerminateProcess(launcher.process, 1); break;
        case kill_way::kill_9: signalled = "host signal to " + signal_on_host(marker, L"KILL", signal_report); break;
        case kill_way::sigterm: signalled = "host signal to " + signal_on_host(marker, L"TERM", signal_report); break;
    }
    outcome.launcher_ended = ended_within(launcher.process, LAUNCHER_GONE_LIMIT_MS);
    if (!outcome.launcher_ended) {
        HANDLE late_child = child_of(launcher);
        outcome.seen = "launcher " + std::to_string(launcher.id) + " still ran " +
                       std::to_string(LAUNCHER_GONE_LIMIT_MS) + " ms after the kill (" + signalled + "), " +
                       (late_child != nullptr ? "its child running" : "no child of it running") +
                       "; its temp directory held: " + entries_text(temp.wstring());
        if (late_child != nullptr) CloseHandle(late_child);
    }
    const ULONGLONG ended = GetTickCount64();
    // A child created just as the kill came is found now.
    if (child == nullptr) child = child_of(launcher);
    outcome.child_seen = child != nullptr;
    if (child != nullptr) {
        outcome.child_gone_in_time = ended_within(child, CHILD_GONE_LIMIT_MS);
        outcome.child_gone_ms = GetTickCount64() - ended;
        if (!outcome.child_gone_in_time) TerminateProcess(child, 1);
        CloseHandle(child);
    }
    if (!outcome.launcher_ended) TerminateProcess(launcher.process, 1);
    WaitForSingleObject(launcher.process, within_test_budget(HANG_LIMIT_MS));
    live_id_watch watch(launcher.id);
    // The sweep runs beside the application and ends with its launcher: on a busy machine a
    // bulky leftover may outlast one start, and the next goes on with it.
    do {
        ++outcome.starts;
        outcome.next_start_code = next_start(temp);
        outcome.left = names_text(directories_of(temp, launcher.id));
    } while (!outcome.left.empty() && outcome.next_start_code == 0 && outcome.starts < KILLED_RUN_STARTS);
    outcome.id_taken_again = watch.stop();
    if (!run.in_shared_temp) outcome.temp_left = entries_text(temp.wstring());
    return outcome;
}

std::vector<killed_run> kill_plan() {
    std::vector<killed_run> plan;
    std::mt19937 generator(SEED);
    for (unsigned way = 0; way < 3; ++way) {
        for (unsigned i = 0; i < KILLED_RUNS_PER_WAY; ++i) {
            killed_run run;
            run.way = static_cast<kill_way>(way);
            run.once_the_child_runs = i % 3 == 2;
            // A third of the kills come within 60 ms of the directory's creation, while the
            // extraction, which several threads share, is surely still going on.
            const DWORD delay_range = run.once_the_child_runs ? 300 : (i % 3 == 0 ? 60 : 1200);
            run.delay_ms = generator() % delay_range;
            run.in_shared_temp = i % 5 == 0;
            plan.push_back(run);
        }
    }
    return plan;
}

// A child whose launcher was killed while no job could hold it, made by hand: a second
// process in the child role of a running launcher, started by the test and so in no job of
// the launcher's, which lives on once that launcher is killed.
running_process orphan_of(const running_process& launcher, const std::wstring& directory_name, const fs::path& temp) {
    // onefile_PID_TIME_RANDOM
    const size_t first = directory_name.find(L'_', 8);
    const size_t second = directory_name.find(L'_', first + 1);
    process_options options = options_for(temp);
    options.environment[L"TARVEN_ONEFILE_PARENT"] = std::to_wstring(launcher.id);
    options.environment[L"TARVEN_ONEFILE_TIME_US"] = directory_name.substr(first + 1, second - first - 1);
    options.environment[L"TARVEN_ONEFILE_RANDOM"] = directory_name.substr(second + 1);
    return start_launcher(L"launch_app.exe", L"sleep 60000 8", options);
}

TEST_F(leftovers, killed_launchers_take_their_child_along_and_the_next_start_removes_their_directories) {
    const fs::path shared = temp_directory / "shared";
    fs::create_directories(shared);
    // The live runs of the shared temp directory: a long-running launcher, and a child whose
    // launcher was killed with no job to hold it.
    running_process long_running = start_launcher(L"launch_app.exe", L"sleep 60000 7", options_for(shared));
    HANDLE long_running_child = nullptr;
    DWORD long_running_child_id = 0;
    ASSERT_TRUE(await_until([&] { return (long_running_child = child_of(long_running, &long_running_child_id)) != nullptr; },
        HANG_LIMIT_MS, long_running.process));
    running_process orphaned_launcher = start_launcher(L"launch_app.exe", L"sleep 60000 9", options_for(shared));
    HANDLE orphaned_launchers_child = nullptr;
    ASSERT_TRUE(await_until([&] { return (orphaned_launchers_child = child_of(orphaned_launcher)) != nullptr; },
        HANG_LIMIT_MS, orphaned_launcher.process));
    const std::vector<std::wstring> orphans_directories = directories_of(shared, orphaned_launcher.id);
    ASSERT_EQ(orphans_directories.size(), 1u);
    running_process orphan = orphan_of(orphaned_launcher, orphans_directories[0], shared);
    ASSERT_TRUE(await_until([&] { return module_loaded(orphan.id, L"launch_app.dll"); },
        HANG_LIMIT_MS, orphan.process));
    (void)long_running_child_id;
    TerminateProcess(orphaned_launcher.process, 1);
    ASSERT_TRUE(ended_within(orphaned_launchers_child, CHILD_GONE_LIMIT_MS));  // the job held that one
    CloseHandle(orphaned_launchers_child);
    ASSERT_EQ(orphan.wait(0), STILL_ACTIVE);
    const std::vector<std::wstring> long_runnings_directories = directories_of(shared, long_running.id);
    ASSERT_EQ(long_runnings_directories.size(), 1u);
    const fs::path live[] = {shared / long_runnings_directories[0], shared / orphans_directories[0]};
    const std::string live_listing[] = {tree_listing(live[0]), tree_listing(live[1])};
    ASSERT_NE(live_listing[0].find("launch_app.dll:"), std::string::npos) << live_listing[0];
    ASSERT_NE(live_listing[1].find("launch_app.dll:"), std::string::npos) << live_listing[1];

    const std::vector<killed_run> plan = kill_plan();
    std::vector<killed_outcome> outcomes(plan.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned worker = 0; worker < KILL_WORKERS; ++worker) {
        workers.emplace_back([&] {
            for (size_t i = next++; i < plan.size(); i = next++) {
                const fs::path temp = plan[i].in_shared_temp ? shared : temp_directory / ("run" + std::to_string(i));
                fs::create_directories(temp);
                const std::wstring marker = machine_unique_name("killed_" + std::to_string(i));
                outcomes[i] = run_and_kill(plan[i], temp, marker, temp_directory / (marker + L".signalled"));
            }
        });
    }
    for (std::thread& worker : workers) worker.join();

    std::map<std::string, std::pair<unsigned, unsigned>> per_way;  // tried, directories left
    unsigned during_extraction = 0;
    unsigned most_starts = 0;
    ULONGLONG slowest_child_ms = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        const killed_outcome& outcome = outcomes[i];
        SCOPED_TRACE("run " + std::to_string(i) + " (" + KILL_WAY_NAMES[static_cast<int>(plan[i].way)] + ", " +
                     std::to_string(plan[i].delay_ms) + " ms after the " +
                     (plan[i].once_the_child_runs ? "child" : "directory") + ", " + (outcome.during_extraction ? "extracting" : "child running") + ")");
        EXPECT_TRUE(outcome.launcher_ended) << outcome.seen;
        EXPECT_TRUE(outcome.child_gone_in_time) << outcome.child_gone_ms << " ms";
        EXPECT_EQ(outcome.next_start_code, 0u);
        if (outcome.id_taken_again && !outcome.left.empty()) {
            std::printf("note: run %zu's id named a live process again during the next start; the sweep "
                        "spared its directory\n", i);
        } else {
            EXPECT_EQ(outcome.left, "");
            EXPECT_EQ(outcome.temp_left, "");
        }
        auto& counts = per_way[KILL_WAY_NAMES[static_cast<int>(plan[i].way)]];
        ++counts.first;
        if (!outcome.left.empty()) ++counts.second;
        if (outcome.during_extraction) ++during_extraction;
        most_starts = std::max(most_starts, outcome.starts);
        if (outcome.child_seen && outcome.child_gone_ms > slowest_child_ms) slowest_child_ms = outcome.child_gone_ms;
    }
    // Meanwhile the live runs kept every file.
    EXPECT_EQ(tree_listing(live[0]), live_listing[0]);
    EXPECT_EQ(tree_listing(live[1]), live_listing[1]);
    EXPECT_EQ(long_running.wait(0), STILL_ACTIVE);
    EXPECT_EQ(orphan.wait(0), STILL_ACTIVE);
    for (const auto& [way, counts] : per_way) {
        std::printf("killed by %s: %u runs, %u directories left\n", way.c_str(), counts.first, counts.second);
    }
    std::printf("most starts that a killed run's directory took to go: %u\n", most_starts);
    std::printf("killed during extraction: %u of %zu; slowest child end after its launcher: %llu ms; "
                "live directories touched: %d\n",
                during_extraction, plan.size(), slowest_child_ms,
                (tree_listing(live[0]) != live_listing[0]) + (tree_listing(live[1]) != live_listing[1]));
    EXPECT_GT(during_extraction, 0u);
    EXPECT_LT(during_extraction, plan.size());

    // Once the orphan has ended, its directory goes at the next start.
    TerminateProcess(orphan.process, 1);
    orphan.wait();
    EXPECT_EQ(next_start(shared), 0u);
    EXPECT_FALSE(fs::exists(live[1]));
    EXPECT_TRUE(fs::exists(live[0] / "launch_app.dll"));
    CloseHandle(long_running_child);
}

// --- the sweep's rules ------------------------------------------------------------------------

// An id that names no live process: a program that has ended, its handle kept so that the id
// is not given to another process meanwhile.
struct ended_process {
    running_process process;
    DWORD id = 0;
    ended_process() : process(start_process(test_binary(L"leftovers_probe.exe"), {})) {
        process.wait();
        id = process.id;
    }
};

std::wstring run_name(DWORD parent_id, const std::wstring& time, const std::wstring& token) {
    return L"onefile_" + std::to_wstring(parent_id) + L"_" + time + L"_" + token;
}

void make_leftover(const fs::path& directory) {
    fs::create_directories(directory / "data");
    write_text(directory / "app.dll", "library");
    write_text(directory / "data" / "one.txt", "one");
}

TEST_F(leftovers, the_sweep_takes_only_ended_runs_and_refuses_every_other_shape) {
    const ended_process ended;
    const DWORD live_id = GetCurrentProcessId();
    const fs::path outside = temp_directory / "outside";
    fs::create_directories(outside);
    write_text(outside / "kept.txt", "kept");
    const fs::path temp = temp_directory / "temp";
    fs::create_directories(temp);

    enum class kind { directory, file, link_outside, held_directory };
    struct sweep_case {
        const char* name;
        std::wstring entry;
        kind what;
        bool swept;
    };
    const sweep_case cases[] = {
        {"ended_run", run_name(ended.id, L"123456", L"AbC-_09xyzQ"), kind::directory, true},
        {"wrong_shape", L"onefile_1_2_3", kind::directory, false},
        {"non_decimal_id", L"onefile_12x_123456_AbC-_09xyzQ", kind::directory, false},
        {"hexadecimal_id", L"onefile_0x1A_123456_AbC-_09xyzQ", kind::directory, false},
        {"leading_zero_id", L"onefile_0" + std::to_wstring(ended.id) + L"_123456_AbC-_09xyzQ", kind::directory, false},
        {"id_beyond_32_bits", L"onefile_4294967296_123456_AbC-_09xyzQ", kind::directory, false},
        {"five_digit_time", run_name(ended.id, L"12345", L"AbC-_09xyzQ"), kind::directory, false},
        {"ten_character_token", run_name(ended.id, L"123456", L"AbC-_09xyz"), kind::directory, false},
        {"twelve_character_token", run_name(ended.id, L"123456", L"AbC-_09xyzQQ"), kind::directory, false},
        {"token_with_a_dot", run_name(ended.id, L"123456", L"AbC-_09xy.Q"), kind::directory, false},
        {"upper_case_prefix", L"ONEFILE_" + std::to_wstring(ended.id) + L"_666666_AbC-_09xyzQ", kind::directory, false},
        {"file_with_a_right_name", run_name(ended.id, L"222222", L"AbC-_09xyzQ"), kind::file, false},
        {"link_with_a_right_name", run_name(ended.id, L"333333", L"AbC-_09xyzQ"), kind::link_outside, false},
        {"live_parent", run_name(live_id, L"444444", L"AbC-_09xyzQ"), kind::directory, false},
        {"held_by_a_live_process", run_name(ended.id, L"555555", L"AbC-_09xyzQ"), kind::held_directory, false},
    };
    std::vector<HANDLE> holds;
    for (const sweep_case& row : cases) {
        const fs::path path = temp / row.entry;
        switch (row.what) {
            case kind::file: write_text(path, "a file"); break;
            case kind::link_outside: ASSERT_TRUE(make_host_symlink(outside.wstring(), path.wstring())) << row.name; break;
            case kind::directory: make_leftover(path); break;
            case kind::held_directory:
                make_leftover(path);
                // As a run holds its own: listing access, no delete sharing.
                holds.push_back(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
                ASSERT_NE(holds.back(), INVALID_HANDLE_VALUE);
                break;
        }
    }
    EXPECT_EQ(next_start(temp), 0u);
    for (const sweep_case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path path = temp / row.entry;
        if (row.swept) {
            EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
        } else if (row.what == kind::file) {
            EXPECT_EQ(read_text(path), "a file");
        } else if (row.what == kind::link_outside) {
            EXPECT_NE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
            EXPECT_EQ(read_text(outside / "kept.txt"), "kept");
        } else {
            EXPECT_EQ(read_text(path / "app.dll"), "library");
            EXPECT_EQ(read_text(path / "data" / "one.txt"), "one");
        }
    }
    for (HANDLE hold : holds) CloseHandle(hold);
    // Released, the held one goes at the next start.
    EXPECT_EQ(next_start(temp), 0u);
    EXPECT_FALSE(fs::exists(temp / cases[std::size(cases) - 1].entry));
    EXPECT_EQ(read_text(outside / "kept.txt"), "kept");
}

TEST_F(leftovers, one_start_removes_a_bounded_number_and_the_next_starts_the_rest) {
    constexpr unsigned LEFTOVERS = 11;
    constexpr unsigned PER_START = 8;
    const ended_process ended;
    for (unsigned i = 0; i < LEFTOVERS; ++i) {
        make_leftover(temp_directory / run_name(ended.id, L"1000" + std::to_wstring(10 + i), L"AbC-_09xyzQ"));
    }
    EXPECT_EQ(next_start(temp_directory), 0u);
    EXPECT_EQ(directory_entries(temp_directory.wstring()).size(), LEFTOVERS - PER_START);
    EXPECT_EQ(next_start(temp_directory), 0u);
    EXPECT_EQ(entries_text(temp_directory.wstring()), "");
}

// Two walks side by side in one process, as the run's own cleanup and the sweep of an earlier
// run's leftovers walk: the cleanup's walk hands its files to helper threads, while the other,
// which has none, ends one small tree after another. Each keeps to its own: the cleanup's tree
// goes whole every round, and no walk waits for helpers, or stops helpers, it does not have.
constexpr DWORD ANY_SHARING_FOR_WALKS = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

void make_files(const fs::path& directory, unsigned count) {
    fs::create_directories(directory);
    for (unsigned file = 0; file < count; ++file) {
        write_text(directory / ("f" + std::to_string(file) + ".txt"), "x");
    }
}

size_t files_below(const fs::path& directory) {
    std::error_code error;
    size_t files = 0;
    for (fs::recursive_directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error)) ++files;
    }
    return files;
}

struct helped_walk {
    std::unique_ptr<tree_deletion> walk = std::make_unique<tree_deletion>();
    HANDLE directory = nullptr;
    deletion_result result = deletion_result::busy;
};

DWORD WINAPI run_helped_walk(void* parameter) {
    auto* job = static_cast<helped_walk*>(parameter);
    job->result = delete_directory_tree(job->directory, job->walk.get());
    return 0;
}

TEST_F(leftovers, a_walk_without_helpers_beside_one_with_them_leaves_them_theirs) {
    constexpr unsigned ROUNDS = 12;
    // Several levels, as a real tree has: the helpers' queue runs dry at the end of each.
    constexpr unsigned HELPED_SUBDIRECTORIES = 8;
    constexpr unsigned HELPED_FILES_PER_DIRECTORY = 40;
    constexpr DWORD WALK_LIMIT_MS = 20000;
    for (unsigned round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path helped = temp_directory / ("helped" + std::to_string(round));
        make_files(helped, HELPED_FILES_PER_DIRECTORY);
        for (unsigned directory = 0; directory < HELPED_SUBDIRECTORIES; ++directory) {
            make_files(helped / ("d" + std::to_string(directory)), HELPED_FILES_PER_DIRECTORY);
        }
        std::atomic<bool> side_stop{false};
        std::atomic<unsigned> side_trees{0}, side_left{0};
        std::thread side([&] {
            auto side_walk = std::make_unique<tree_deletion>();  // no helpers, as the sweep's
            while (!side_stop) {
                // Empty, so that it ends as often as a walk can.
                const fs::path tree = temp_directory / ("side" + std::to_string(round) + "_" + std::to_string(side_trees));
                fs::create_directories(tree);
                HANDLE directory = open_directory_for_deletion(tree.c_str(), ANY_SHARING_FOR_WALKS);
                if (directory == nullptr || delete_directory_tree(directory, side_walk.get()) != deletion_result::removed) {
                    ++side_left;
                }
                if (directory != nullptr) CloseHandle(directory);
                ++side_trees;
            }
        });
        auto* job = new helped_walk;  // left to a walk that does not end, which the process's end ends
        job->walk->helpers_allowed = true;
        job->directory = open_directory_for_deletion(helped.c_str(), ANY_SHARING_FOR_WALKS);
        HANDLE thread = job->directory != nullptr ? CreateThread(nullptr, 0, run_helped_walk, job, 0, nullptr) : nullptr;
        const bool ended = thread != nullptr && WaitForSingleObject(thread, WALK_LIMIT_MS) == WAIT_OBJECT_0;
        side_stop = true;
        side.join();
        if (!ended) {
            ADD_FAILURE() << "the walk with helpers had not ended after " << WALK_LIMIT_MS << " ms; its tree held "
                          << files_below(helped) << " files, and the other walk had ended " << side_trees.load()
                          << " trees beside it";
            return;
        }
        CloseHandle(thread);
        CloseHandle(job->directory);
        EXPECT_EQ(job->result, deletion_result::removed);
        delete job;
        EXPECT_FALSE(fs::exists(helped)) << files_below(helped) << " files left";
        EXPECT_GT(side_trees.load(), 0u);
        EXPECT_EQ(side_left.load(), 0u);
    }
}

// --- what the run's own cleanup may delete --------------------------------------------------

// The run's directory replaced, while the application runs, by a link to another directory
// (made on the host: the directory renamed, a link put in its place): the cleanup deletes
// nothing there, and neither does the sweep of a later start.
TEST_F(leftovers, a_run_directory_swapped_for_a_link_keeps_every_file_of_the_linked_directory) {
    const fs::path temp = temp_directory / "temp";
    const fs::path other = temp_directory / "other";
    fs::create_directories(temp);
    fs::create_directories(other / "inner");
    write_text(other / "kept.txt", "kept");
    write_text(other / "inner" / "kept.txt", "kept");
    const output_file report(temp_directory / "report.txt");
    running_process launcher = start_launcher(L"launch_app.exe", L"sleep 3000 4", options_for(temp), report.handle);
    // The application reports before it sleeps, so its library is loaded by then.
    ASSERT_TRUE(await_until([&] { return report.text().find("pid=") != std::string::npos; },
        HANG_LIMIT_MS, launcher.process));
    const std::vector<std::wstring> directories = directories_of(temp, launcher.id);
    ASSERT_EQ(directories.size(), 1u);
    const fs::path run_directory = temp / directories[0];
    const fs::path moved = temp_directory / "moved";
    ASSERT_TRUE(run_host_program(L"/bin/mv", quote_argument(widen_utf8(host_path(run_directory.wstring()))) + L" " +
                                                 quote_argument(widen_utf8(host_path(temp_directory.wstring())) + L"/moved")));
    ASSERT_TRUE(await_until([&] { return fs::exists(moved / "launch_app.dll"); }, 10000, nullptr));
    ASSERT_TRUE(make_host_symlink(other.wstring(), run_directory.wstring()));
    ASSERT_EQ(read_text(run_directory / "kept.txt"), "kept");

    EXPECT_EQ(launcher.wait(), 4u);
    EXPECT_EQ(read_text(other / "kept.txt"), "kept");
    EXPECT_EQ(read_text(other / "inner" / "kept.txt"), "kept");
    EXPECT_EQ(next_start(temp), 0u);
    EXPECT_EQ(read_text(other / "kept.txt"), "kept");
    EXPECT_EQ(read_text(other / "inner" / "kept.txt"), "kept");
}

// A program that the application starts, and that holds a file of the run's directory after
// the application has ended: it is no member of the child's job and lives on; the directory
// stays while the file is held and goes at the first start after that.
TEST_F(leftovers, a_file_held_by_a_program_of_the_application_keeps_the_directory_until_a_start_after_its_release) {
    constexpr DWORD HOLD_MS = 5000;
    // Output to a file: under Wine a started program keeps its creator's streams at the host's
    // level, and a pipe would stay open while it holds the file.
    const fs::path temp = temp_directory / "temp";
    fs::create_directories(temp);
    const output_file report(temp_directory / "report.txt");
    running_process launcher = start_launcher(
        L"launch_app.exe", L"grandchild " + quote_argument(test_binary(L"leftovers_probe.exe")) + L" " + std::to_wstring(HOLD_MS),
        options_for(temp), report.handle);
    ASSERT_EQ(launcher.wait(HANG_LIMIT_MS), 0u) << report.text();
    const std::string text = report.text();
    ASSERT_NE(text.find("grandchild="), std::string::npos) << text;
    HANDLE grandchild = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                    std::stoul(text.substr(text.find("grandchild=") + 11)));
    ASSERT_NE(grandchild, nullptr);
    DWORD early_code = STILL_ACTIVE;
    GetExitCodeProcess(grandchild, &early_code);
    ASSERT_EQ(early_code, STILL_ACTIVE) << "the application's program has ended";
    const std::vector<std::wstring> left = directory_entries(temp.wstring());
    ASSERT_EQ(left.size(), 1u);
    const fs::path held = temp / left[0] / "data" / "notes" / "readme.txt";
    EXPECT_TRUE(fs::exists(held));
    EXPECT_EQ(next_start(temp), 0u);  // while it holds the file
    EXPECT_TRUE(fs::exists(held));
    ASSERT_EQ(WaitForSingleObject(grandchild, HOLD_MS + 10000), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(grandchild, &code);
    CloseHandle(grandchild);
    EXPECT_EQ(code, 0u);  // it held the file for its whole time
    EXPECT_EQ(next_start(temp), 0u);
    EXPECT_EQ(entries_text(temp.wstring()), "");
}

// --- a hold that cannot be taken ---------------------------------------------------------------

// A launcher in the child role whose run directory cannot be held does not run the application:
// without the hold a sweep could take a live run's directory. Made by hand: a second process of
// a running launcher, pointed at a directory of the test's own, held by the test with no
// sharing, or a file in a directory's place. Nothing there is touched.
TEST_F(leftovers, a_run_whose_directory_cannot_be_held_does_not_run_and_says_so) {
    const fs::path temp = temp_directory / "temp";
    fs::create_directories(temp);
    running_process parent = start_launcher(L"launch_app.exe", L"sleep 60000 7", options_for(temp));
    HANDLE parents_child = nullptr;
    ASSERT_TRUE(await_until([&] { return (parents_child = child_of(parent)) != nullptr; },
        HANG_LIMIT_MS, parent.process));
    CloseHandle(parents_child);
    struct hold_case {
        const char* name;
        const wchar_t* time_us;
        bool file_in_its_place;
        DWORD error;
    };
    const hold_case cases[] = {
        {"held_by_another_program", L"111111", false, ERROR_SHARING_VIOLATION},
        {"a_file_in_its_place", L"222222", true, ERROR_DIRECTORY},
    };
    for (const hold_case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::wstring name = L"onefile_" + std::to_wstring(parent.id) + L"_" + row.time_us + L"_AbC-_09xyzQ";
        const fs::path directory = temp / name;
        HANDLE held = INVALID_HANDLE_VALUE;
        if (row.file_in_its_place) {
            write_text(directory, "a file");
        } else {
            make_leftover(directory);
            held = CreateFileW(directory.c_str(), FILE_LIST_DIRECTORY, /*sharing*/ 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
        }
        process_options options = options_for(temp);
        options.environment[L"TARVEN_ONEFILE_PARENT"] = std::to_wstring(parent.id);
        options.environment[L"TARVEN_ONEFILE_TIME_US"] = row.time_us;
        options.environment[L"TARVEN_ONEFILE_RANDOM"] = L"AbC-_09xyzQ";
        options.timeout_ms = HANG_LIMIT_MS;
        const process_result child = run_process(test_binary(L"launch_app.exe"), {L"sleep", L"10", L"9"}, options);
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        EXPECT_EQ(child.exit_code, 2u) << child.out << child.err;
        EXPECT_EQ(child.err.rfind("Error, couldn't hold the run's directory. ([Error " + std::to_string(row.error) + "] ", 0), 0u)
            << child.err;
        if (row.file_in_its_place) {
            EXPECT_EQ(read_text(directory), "a file");
        } else {
            EXPECT_EQ(read_text(directory / "app.dll"), "library");
            EXPECT_EQ(read_text(directory / "data" / "one.txt"), "one");
        }
    }
    TerminateProcess(parent.process, 1);
}

// --- swaps from the host while a deletion walks ----------------------------------------------

// Another program of the user, on the host, swaps part of a run's directory while a deletion
// walks it: the run's directory or its subdirectory renamed away and replaced by a link to a
// directory of the same names, or a link to a file put into the run's directory. The moment is
// drawn as the number of files the subdirectory still holds. Whatever the deletion does with
// the run's files, every file of what the links point to stays.
enum class swap_kind { run_directory, subdirectory, file_link };
const char* const SWAP_KIND_NAMES[] = {"run directory swapped", "subdirectory swapped", "file link put in"};
enum class walk_kind { own_cleanup, sweep };
const char* const WALK_KIND_NAMES[] = {"own cleanup", "sweep"};
constexpr unsigned SWAP_RUNS_PER_CASE = 20;
constexpr unsigned MANY_FILES = 200;  // tests/fixtures/make_many.sh
constexpr unsigned SWAP_WORKERS = 8;
constexpr const wchar_t* SWAP_LIMIT_S = L"8";
constexpr DWORD SWAP_REPORT_LIMIT_MS = 12000;

struct swap_run {
    swap_kind kind = swap_kind::run_directory;
    walk_kind walk = walk_kind::own_cleanup;
    unsigned threshold = 0;  // files left in the subdirectory when the swap comes
};

struct swap_outcome {
    std::string problem;  // what kept the run from being tried, if anything
    std::string report;   // the host program's "left=N"
    bool landed = false;  // the swap came while the walk was inside the subdirectory
    DWORD exit_code = 0;
    std::string lost;     // files of the link's target that changed or went
};

std::string host_text(const fs::path& path) { return host_path(path.wstring()); }

swap_outcome not_tried(const char* problem) {
    swap_outcome outcome;
    outcome.problem = problem;
    return outcome;
}

// The files of the link's target: every name it shares with the run's directory, "kept" in each.
std::vector<fs::path> decoy_files(const fs::path& decoy, swap_kind kind) {
    std::vector<fs::path> files;
    if (kind == swap_kind::file_link) return {decoy / "target.txt", decoy / "early_target.txt"};
    const fs::path many = kind == swap_kind::run_directory ? decoy / "many" : decoy;
    if (kind == swap_kind::run_directory) {
        files.push_back(decoy / "launch_app.dll");
        files.push_back(decoy / "launch_dependency.dll");
    }
    for (unsigned i = 1; i <= MANY_FILES; ++i) files.push_back(many / ("f" + std::to_string(i) + ".txt"));
    return files;
}

// Runs one swap against the deletion of a run of launch_many: its own cleanup once the
// application ends, or, after the launcher was killed, the sweep of the next start.
swap_outcome run_swap(const swap_run& run, const fs::path& base, unsigned index) {
    swap_outcome outcome;
    const fs::path temp = base / "temp";
    const fs::path decoy = base / "decoy";
    const fs::path moved = base / "moved";
    fs::create_directories(temp);
    const std::vector<fs::path> decoys = decoy_files(decoy, run.kind);
    for (const fs::path& file : decoys) {
        fs::create_directories(file.parent_path());
        write_text(file, "kept");
    }
    const bool own = run.walk == walk_kind::own_cleanup;
    running_process launcher = start_launcher(L"launch_many.exe", own ? L"sleep 300 5" : L"sleep 60000 5", options_for(temp));
    if (launcher.process == nullptr) return not_tried("the launcher did not start");
    fs::path run_directory;
    const bool extracted = await_until([&] {
        const std::vector<std::wstring> found = directories_of(temp, launcher.id);
        if (found.size() != 1) return false;
        run_directory = temp / found[0];
        return directory_entries((run_directory / "many").wstring()).size() == MANY_FILES;
    }, HANG_LIMIT_MS, launcher.process);
    if (!extracted) return not_tried("never saw the extraction complete");
    if (!own) {
        HANDLE child = nullptr;
        if (!await_until([&] { return (child = child_of(launcher)) != nullptr; }, HANG_LIMIT_MS, launcher.process)) {
            return not_tried("never saw the child");
        }
        // The job ends the child with it; the kept handle keeps the id from another process.
        TerminateProcess(launcher.process, 1);
        const bool ended = ended_within(child, CHILD_GONE_LIMIT_MS) && ended_within(launcher.process, LAUNCHER_GONE_LIMIT_MS);
        CloseHandle(child);
        if (!ended) return not_tried("the killed launcher or its child lived on");
    }
    const fs::path watched = run_directory / "many";
    fs::path victim = run_directory, target = decoy;
    if (run.kind == swap_kind::subdirectory) victim = watched;
    if (run.kind == swap_kind::file_link) {
        victim = (index % 2 == 0 ? run_directory : watched) / "linked.txt";
        target = decoy / "target.txt";
        // One more, there before the walk begins, so that every walk lists a file link: one
        // put in half way may come after its directory's listing was read.
        if (!make_host_symlink((decoy / "early_target.txt").wstring(), (watched / "early_link.txt").wstring())) {
            return not_tried("no early file link could be made");
        }
    }
    const fs::path report = base / "swap.report";
    const std::string script = host_path(test_binary(L"swap_during_walk.sh"));
    const std::wstring mode = run.kind == swap_kind::file_link ? L"file" : L"directory";
    if (!run_host_program(L"/bin/sh", quote_argument(widen_utf8(script)) + L" " + mode + L" " +
                                          quote_argument(widen_utf8(host_text(watched))) + L" " +
                                          std::to_wstring(run.threshold) + L" " +
                                          quote_argument(widen_utf8(host_text(victim))) + L" " +
                                          quote_argument(widen_utf8(host_text(moved))) + L" " +
                                          quote_argument(widen_utf8(host_text(target))) + L" " +
                                          quote_argument(widen_utf8(host_text(report))) + L" " + SWAP_LIMIT_S)) {
        return not_tried("the host program did not start");
    }
    // The sweep of a tree this large outlasts a short application on a busy machine.
    outcome.exit_code = own ? launcher.wait(HANG_LIMIT_MS) : next_start(temp, L"1500");
    if (!await_until([&] { return fs::exists(report); },
        SWAP_REPORT_LIMIT_MS, nullptr)) return not_tried("the host program never reported");
    outcome.report = read_text(report);
    const std::string left = outcome.report.substr(outcome.report.find('=') + 1);
    const unsigned long files_left = std::strtoul(left.c_str(), nullptr, 10);  // 0 for "timeout"
    outcome.landed = files_left > 0 && files_left < MANY_FILES;
    for (const fs::path& file : decoys) {
        if (read_text(file) != "kept") outcome.lost += narrow_utf8(file.filename().wstring()) + " ";
    }
    return outcome;
}

TEST_F(leftovers, swaps_made_during_the_deletion_never_cost_a_file_of_what_the_links_point_to) {
    std::vector<swap_run> plan;
    std::mt19937 generator(SEED);
    for (unsigned walk = 0; walk < 2; ++walk) {
        for (unsigned kind = 0; kind < 3; ++kind) {
            for (unsigned i = 0; i < SWAP_RUNS_PER_CASE; ++i) {
                swap_run run;
                run.walk = static_cast<walk_kind>(walk);
                run.kind = static_cast<swap_kind>(kind);
                run.threshold = MANY_FILES / 20 + generator() % (MANY_FILES * 9 / 10);
                plan.push_back(run);
            }
        }
    }
    std::vector<swap_outcome> outcomes(plan.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned worker = 0; worker < SWAP_WORKERS; ++worker) {
        workers.emplace_back([&] {
            for (size_t i = next++; i < plan.size(); i = next++) {
                outcomes[i] = run_swap(plan[i], temp_directory / ("swap" + std::to_string(i)), static_cast<unsigned>(i));
            }
        });
    }
    for (std::thread& worker : workers) worker.join();

    std::map<std::string, std::array<unsigned, 3>> per_case;  // tried, landed inside the walk, files lost
    for (size_t i = 0; i < plan.size(); ++i) {
        const swap_outcome& outcome = outcomes[i];
        const std::string name = std::string(WALK_KIND_NAMES[static_cast<int>(plan[i].walk)]) + ", " +
                                 SWAP_KIND_NAMES[static_cast<int>(plan[i].kind)];
        SCOPED_TRACE("run " + std::to_string(i) + " (" + name + " at " + std::to_string(plan[i].threshold) +
                     " files left; host: " + outcome.report + ")");
        EXPECT_EQ(outcome.problem, "");
        EXPECT_EQ(outcome.lost, "");
        EXPECT_EQ(outcome.exit_code, plan[i].walk == walk_kind::own_cleanup ? 5u : 0u);
        auto& counts = per_case[name];
        ++counts[0];
        if (outcome.landed) ++counts[1];
        if (!outcome.lost.empty()) ++counts[2];
    }
    for (const auto& [name, counts] : per_case) {
        std::printf("%s: %u tries, %u inside the walk, %u with files lost\n", name.c_str(), counts[0], counts[1], counts[2]);
        EXPECT_GT(counts[1], 0u) << name << ": no swap came while the walk was inside the directory";
    }
}

// --- failed runs ------------------------------------------------------------------------------

TEST_F(leftovers, a_run_that_fails_while_it_writes_leaves_nothing_after_the_next_start) {
    struct failed_case {
        const char* name;
        const wchar_t* launcher;
        bool on_small_volume;
        DWORD exit_code;
    };
    const failed_case cases[] = {
        {"disk_full", L"launch_bulky.exe", true, 2},
        // Met by whichever decoding or helping thread writes when the volume fills up.
        {"disk_full_compressed", L"compressed_shapes.exe", true, 2},
        {"internal_limit", L"launch_aborting.exe", false, 3},
    };
    for (const failed_case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path temp = temp_directory / row.name;
        std::optional<small_volume> volume;
        if (row.on_small_volume) {
            volume.emplace(temp.wstring(), L"size=4m");
            if (!volume->mounted()) {
                std::printf("%s: not run, this host lets no tmpfs be mounted\n", row.name);
                continue;
            }
        }
        fs::create_directories(temp);
        const process_result failed = run_process(test_binary(row.launcher), {L"exit", L"0"}, options_for(temp));
        EXPECT_EQ(failed.exit_code, row.exit_code) << failed.out << failed.err;
        EXPECT_EQ(next_start(temp), 0u);
        EXPECT_EQ(entries_text(temp.wstring()), "");
    }
}

// --- the session's end ------------------------------------------------------------------------

// Ends the session for one launcher the way `wineboot --end-session` does for every top-level
// window of the desktop: WM_QUERYENDSESSION, then WM_ENDSESSION with TRUE (or with FALSE, as
// when another program refused the query and the session goes on). Sent to the launcher's
// window alone, since wineboot would end the launchers of other tests as well
// (tests/session_end.sh runs the real wineboot, alone). True when the window answered the
// query with TRUE.
bool end_session_for(HWND window, BOOL ending = TRUE) {
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer)) {
        return false;
    }
    const bool agreed = answer == TRUE;
    // The launcher ends inside its answer to a session that ends, which so reports no result.
    SendMessageTimeoutW(window, WM_ENDSESSION, ending, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, SESSION_END_LIMIT_MS,
                        &answer);
    return agreed;
}

// The session's end leaves the application about 4.5 s: one that needs 3 s more finishes and
// its exit code is the launcher's; one that would run on is ended, and the launcher ends with
// the code of an interrupted run. A session that goes on after all changes nothing, and one
// that ends while a Ctrl-C's 5 s run leaves the application that time. In every row the
// directory goes.
TEST_F(leftovers, the_session_ending_while_the_child_runs_keeps_its_time_and_its_exit_code) {
    struct session_case {
        const char* name;
        const wchar_t* arguments;
        bool ctrl_c_first;
        BOOL ending;
        DWORD exit_code;  // the launcher's and the child's
    };
    const session_case cases[] = {
        {"application_needs_3_s_more", L"sleep 3000 6", false, TRUE, 6},
        {"application_would_run_a_minute", L"sleep 60000 6", false, TRUE, INTERRUPTED_EXIT_CODE},
        {"session_goes_on_after_all", L"sleep 3000 6", false, FALSE, 6},
        {"session_ends_during_a_ctrl_c", L"sleep 3500 6", true, TRUE, 6},
    };
    for (const session_case& row : cases) {
        SCOPED_TRACE(row.name);
        const fs::path temp = temp_directory / row.name;
        fs::create_directories(temp);
        const output_file report(temp_directory / (std::string(row.name) + ".txt"));
        running_process launcher = start_launcher(L"launch_app.exe", row.arguments, options_for(temp), report.handle);
        ASSERT_NE(launcher.process, nullptr);
        HANDLE child = nullptr;
        HWND window = nullptr;
        // The application reports before it sleeps: its 3 s have begun.
        ASSERT_TRUE(await_until([&] { return report.text().find("pid=") != std::string::npos; },
            HANG_LIMIT_MS, launcher.process))
            << report.text();
        ASSERT_TRUE(await_until([&] { return (child = child_of(launcher)) != nullptr; },
            HANG_LIMIT_MS, launcher.process));
        ASSERT_TRUE(await_until([&] { return (window = session_window_of(launcher.id)) != nullptr; },
            HANG_LIMIT_MS, launcher.process));
        if (row.ctrl_c_first) {
            ASSERT_TRUE(deliver_console_event(launcher.process, CTRL_C_EVENT));
            Sleep(200);  // the event's cleanup waits for the child
        }
        EXPECT_TRUE(end_session_for(window, row.ending));
        if (!row.ending) {
            EXPECT_EQ(WaitForSingleObject(launcher.process, 0), static_cast<DWORD>(WAIT_TIMEOUT))
                << "the launcher ended although the session goes on";
        }
        EXPECT_EQ(launcher.wait(HANG_LIMIT_MS), row.exit_code);
        ASSERT_TRUE(ended_within(child, CHILD_GONE_LIMIT_MS));
        DWORD child_code = STILL_ACTIVE;
        GetExitCodeProcess(child, &child_code);
        CloseHandle(child);
        EXPECT_EQ(child_code, row.exit_code);
        EXPECT_EQ(entries_text(temp.wstring()), "");
    }
}

// While the launcher extracts, the same two messages as wineboot sends, to the launcher's
// window alone: the extraction stops, what it wrote goes (at once, or at the next start), and
// the launcher ends without starting a child.
TEST_F(leftovers, the_session_ending_during_the_extraction_leaves_nothing_after_the_next_start) {
    bool hit = false;
    for (int attempt = 0; attempt < 5 && !hit; ++attempt) {
        const fs::path temp = temp_directory / ("try" + std::to_string(attempt));
        fs::create_directories(temp);
        const std::wstring program = test_binary(L"launch_bulky.exe");
        running_process launcher = start_quietly(program, quote_argument(program) + L" sleep 60000 6", options_for(temp));
        ASSERT_NE(launcher.process, nullptr);
        HWND window = nullptr;
        ASSERT_TRUE(await_until([&] { return !directories_of(temp, launcher.id).empty() &&
                                       (window = session_window_of(launcher.id)) != nullptr; }, HANG_LIMIT_MS, launcher.process));
        HANDLE child = child_of(launcher);
        if (child != nullptr) {  // extracted before the end came: another try
            CloseHandle(child);
            continue;
        }
        hit = true;
        EXPECT_TRUE(end_session_for(window));
        EXPECT_NE(launcher.wait(SESSION_END_LIMIT_MS), STILL_ACTIVE);
        child = child_of(launcher);
        EXPECT_EQ(child, nullptr) << "a child started after the session's end";
        if (child != nullptr) CloseHandle(child);
        EXPECT_EQ(next_start(temp), 0u);
        EXPECT_EQ(entries_text(temp.wstring()), "");
    }
    EXPECT_TRUE(hit) << "never caught the launcher during its extraction";
}

}  // namespace
