// Test helpers that start real Windows processes with a chosen environment and capture their
// exit code and standard streams byte for byte.
#pragma once

#include <windows.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

struct process_result {
    DWORD exit_code = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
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

// Runs `program` with the given command line (verbatim) and waits for it.
process_result run_command_line(const std::wstring& program, const std::wstring& command_line,
                                const process_options& options = {});
process_result run_process(const std::wstring& program, const std::vector<std::wstring>& arguments,
                           const process_options& options = {});

// A process that runs while the test goes on; its output is not captured.
struct running_process {
    HANDLE process = nullptr;
    DWORD id = 0;
    running_process() = default;
    running_process(const running_process&) = delete;
    running_process& operator=(const running_process&) = delete;
    running_process(running_process&& other) noexcept;
    ~running_process();  // terminates the process if it still runs
    DWORD wait(DWORD timeout_ms = 120000);  // returns the exit code, or STILL_ACTIVE
};
running_process start_process(const std::wstring& program, const std::vector<std::wstring>& arguments,
                              const process_options& options = {});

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

std::string narrow_utf8(const std::wstring& text);
std::wstring widen_utf8(const std::string& text);
