// Test helpers that start real Windows processes with a chosen environment and capture their
// exit code and standard streams byte for byte. A failure of the harness itself is thrown as a
// harness_error, which GoogleTest reports as the failure of the test that met it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// What the harness could not do (start a process, make a pipe), with the system's reason.
struct harness_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct process_result {
    DWORD exit_code = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
    DWORD process_id = 0;
};

// Variables to set (a value) or remove (std::nullopt) in the child's copy of our environment.
using environment_changes = std::map<std::wstring, std::optional<std::wstring>>;

struct process_options {
    environment_changes environment;
    std::wstring current_directory;
    DWORD timeout_ms = 120000;
    DWORD creation_flags = 0;
};

// Quotes arguments so that the standard command-line splitting gives them back.
std::wstring quote_argument(const std::wstring& argument);
std::wstring join_command_line(const std::wstring& program, const std::vector<std::wstring>& arguments);

// Runs `program` with the given command line (verbatim) and waits for it. A start that Wine
// refuses under load is tried again (start_with_retries); one that still fails throws.
process_result run_command_line(const std::wstring& program, const std::wstring& command_line,
                                const process_options& options = {});
process_result run_process(const std::wstring& program, const std::vector<std::wstring>& arguments,
                           const process_options& options = {});

// A process that runs while the test goes on; its standard output is the test's, its standard
// error goes to a file of its own, read by error_output().
struct running_process {
    HANDLE process = nullptr;
    DWORD id = 0;
    std::wstring error_file;
    running_process() = default;
    running_process(const running_process&) = delete;
    running_process& operator=(const running_process&) = delete;
    running_process(running_process&& other) noexcept;
    running_process& operator=(running_process&& other) noexcept;
    ~running_process();  // terminates the process if it still runs
    DWORD wait(DWORD timeout_ms = 120000);  // returns the exit code, or STILL_ACTIVE
    std::string error_output() const;  // what it has written to standard error so far
};
running_process start_process(const std::wstring& program, const std::vector<std::wstring>& arguments,
                              const process_options& options = {});

// --- launchers under load --------------------------------------------------------------------
// A launcher starts its child itself, where the harness cannot retry. When Wine refuses that
// start (error 1359), the launcher ends with 2 and "Error, couldn't launch child ([Error 1359]
// ...)": a fault of the loaded Wine, not of the launcher, so a test may run it once more.

// True when a launcher ended that way.
bool child_start_refused(DWORD exit_code, const std::string& err);

// Says in the test's output that the run of `program` is repeated, and why.
void announce_repeated_run(const std::wstring& program, const std::string& err);

// run_process for a launcher: a run whose child start Wine refused is announced, what it left
// in its temp directory (its own onefile_PID_... directory) is removed, and it runs once more.
process_result run_launcher_process(const std::wstring& program, const std::vector<std::wstring>& arguments,
                            const process_options& options = {});
process_result run_launcher_command_line(const std::wstring& program, const std::wstring& command_line,
                                         const process_options& options = {});

// Runs task(0) ... task(count - 1) on up to `threads` threads. An exception from a task stops
// the tasks not yet begun and is thrown again here once every thread has ended, so that it
// fails the calling test instead of ending the test program.
void run_in_parallel(size_t count, unsigned threads, const std::function<void(size_t)>& task);

// The directory of the running test executable, where probes and test launchers live.
std::wstring test_binary_directory();
std::wstring test_binary(const std::wstring& file_name);

// Builds an environment block from ours with the changes applied.
std::vector<wchar_t> make_environment_block(const environment_changes& changes);

// The system's English text for an error code, without its line end; empty when it has none.
std::string system_text(DWORD code);

// An environment for a launcher run with TMP and TEMP at the given directory and no variable
// left from another run, so that what the run leaves there is seen exactly.
environment_changes temp_environment(const std::wstring& temp_directory);

// The "key=value" lines of a probe's or test application's report, a line's carriage return
// left out; a key seen twice keeps its first value.
std::map<std::string, std::string> report_of(const std::string& output);

// The names in a directory, "." and ".." left out; none when it cannot be read. Any length of
// path is read.
std::vector<std::wstring> directory_entries(const std::wstring& directory);

// The names in a directory, each followed by a space, for a check or a message: "" when empty.
std::string entries_text(const std::wstring& directory);

// Names as UTF-8, each followed by a space: what a failed check shows of a list of names.
std::string names_text(const std::vector<std::wstring>& names);

// A name that no other process on the machine uses, for command-line marks and host files:
// process ids are per Wine prefix, and two prefixes (two builds' suites) show the same ones.
std::wstring machine_unique_name(const std::string& role);

// Process ids are reused at once under Wine, so a process that names another's id as its
// parent is its child only when it was created in that one's life: not before it began, and
// not after it ended.
bool created_in_life_of(HANDLE process, HANDLE parent);

std::string narrow_utf8(const std::wstring& text);
std::wstring widen_utf8(const std::string& text);
