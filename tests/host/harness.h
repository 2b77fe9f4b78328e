// Helpers of the host tests: files read and written whole, a scratch directory of a test's own,
// and programs run as real processes whose wait is bounded: a process that outlives its limit
// is killed and named, so that no test waits for it until CTest's limit.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace host_harness {

// Well under CTest's limit for a host test (120 s), and far above any run of the packer.
constexpr std::chrono::seconds PROCESS_LIMIT{60};
constexpr std::chrono::milliseconds PROCESS_POLL{5};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A fresh directory /tmp/tarven-NAME-XXXXXX; empty when none could be made.
inline std::filesystem::path make_scratch_directory(const std::string& name) {
    std::string pattern = "/tmp/tarven-" + name + "-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? std::filesystem::path(pattern) : std::filesystem::path();
}

// Waits for the child to end, up to the limit; one still running then is killed and said to
// have been, and its end is awaited. Returns waitpid's result; `status` and, when given,
// `usage` are the child's; `timed_out` says whether it was killed.
inline pid_t wait_bounded(pid_t child, int* status, rusage* usage = nullptr, bool* timed_out = nullptr,
                          std::chrono::milliseconds limit = PROCESS_LIMIT) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    rusage unused{};
    rusage* into = usage != nullptr ? usage : &unused;
    if (timed_out != nullptr) *timed_out = false;
    for (;;) {
        const pid_t ended = wait4(child, status, WNOHANG, into);
        if (ended != 0) return ended;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(PROCESS_POLL);
    }
    std::printf("note: process %d still ran after %lld s; it is killed\n", static_cast<int>(child),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    std::fflush(stdout);
    if (timed_out != nullptr) *timed_out = true;
    kill(child, SIGKILL);
    return wait4(child, status, 0, into);
}

struct run_result {
    int exit_code = -1;  // -1 when it did not end by itself with a code
    std::string out, err;
    long max_resident_kib = 0;
    bool timed_out = false;
};

// Runs program with arguments, standard output and error caught in files under scratch, and,
// when given, only the environment variables in environment.
inline run_result run(const std::filesystem::path& scratch, const std::string& program,
                      const std::vector<std::string>& arguments,
                      const std::vector<std::string>* environment = nullptr) {
    const std::filesystem::path out = scratch / "run.out", err = scratch / "run.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment != nullptr ? *environment : std::vector<std::string>();
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    run_result result;
    if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(),
                    environment != nullptr ? envp.data() : environ) == 0) {
        int status = 0;
        rusage usage{};
        wait_bounded(child, &status, &usage, &result.timed_out);
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.max_resident_kib = usage.ru_maxrss;
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = read_file(out);
    result.err = read_file(err);
    if (result.timed_out) result.err += "\n(killed after " + std::to_string(PROCESS_LIMIT.count()) + " s)";
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return result;
}

}  // namespace host_harness
