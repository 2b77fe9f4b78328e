// Temporary files beside the output and their removal, also from a signal handler; the tool
// that writes them, stopped with its children before they are removed.
#include "temporary_file.h"

#include "names.h"
#include "output_checks.h"
#include "pack_error.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace {

constexpr int TEMPORARY_SLOTS = 32;
const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// What the signal handler may touch: lock-free atomics that it only reads. The paths are
// allocated and freed outside the handler; the program has one thread, so a path is never
// freed while the handler runs.
static_assert(std::atomic<char*>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);
std::atomic<char*> registered_paths[TEMPORARY_SLOTS];
std::atomic<pid_t> watched_tool{0};

// Every temporary name this run made and the output it stands for, for naming_the_output;
// kept after the files are gone, since messages are printed once the stack has unwound.
std::vector<std::pair<std::string, std::string>> temporary_names;

extern "C" void remove_and_reraise(int signal_number) {
    const pid_t tool = watched_tool.load();
    if (tool > 0) {
        // The tool ends its own way (a compiler driver removes its own files); the packer is
        // the subreaper of what the tool started, so waiting until no child is left means
        // that nothing writes a temporary file after it is removed.
        kill(tool, signal_number);
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
    }
    for (std::atomic<char*>& slot : registered_paths) {
        if (const char* path = slot.load()) unlink(path);
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);  // delivered when the handler returns, since it is blocked here
}

int register_path(const std::string& path) {
    char* copy = strdup(path.c_str());
    if (!copy) throw pack_error("out of memory");
    for (int slot = 0; slot < TEMPORARY_SLOTS; ++slot) {
        char* expected = nullptr;
        if (registered_paths[slot].compare_exchange_strong(expected, copy)) return slot;
    }
    std::free(copy);
    throw pack_error("more than " + std::to_string(TEMPORARY_SLOTS) + " temporary files at once");
}

void unregister_path(int slot) { std::free(registered_paths[slot].exchange(nullptr)); }

sigset_t cleanup_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : CLEANUP_SIGNALS) sigaddset(&set, signal_number);
    return set;
}

}  // namespace

void remove_temporary_files_on_signals() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);  // not examined: without it, only the tool itself is waited for
    struct sigaction action {};
    action.sa_handler = remove_and_reraise;
    action.sa_mask = cleanup_signal_set();
    for (const int signal_number : CLEANUP_SIGNALS) {
        struct sigaction previous {};
        sigaction(signal_number, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN) continue;  // as under nohup: the caller wants it so
        sigaction(signal_number, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

int spawn_watched_tool(pid_t& child, const char* file, char* const argv[]) {
    const sigset_t held = cleanup_signal_set();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &held, &previous);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &previous);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const int spawned = posix_spawnp(&child, file, /*file actions*/ nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned == 0) watched_tool.store(child);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return spawned;
}

int wait_for_watched_tool(pid_t child) {
    siginfo_t ended {};
    while (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) throw pack_error(std::string("waiting for a tool failed: ") + std::strerror(errno));
    }
    watched_tool.store(0);  // a zombie until reaped below, so its id is not yet reused
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw pack_error(std::string("waiting for a tool failed: ") + std::strerror(errno));
    }
    return status;
}

std::string naming_the_output(const std::string& message) {
    for (const auto& [temporary, output] : temporary_names) {
        if (message.compare(0, temporary.size() + 1, temporary + ":") == 0) {
            return output + message.substr(temporary.size());
        }
    }
    return message;
}

temporary_file::temporary_file(const std::filesystem::path& output, const std::string& suffix, mode_t mode)
    : path_(output.parent_path() / ("." + output.filename().native() + ".tarven-pack-" +
                                    std::to_string(getpid()) + suffix)),
      slot_(register_path(path_.native())) {
    const std::string shown_output = display_bytes(output.native());
    temporary_names.emplace_back(display_bytes(path_.native()), shown_output);
    // Exclusive creation: never writes through a link or into a file that someone else made.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int file = open(path_.c_str(), flags, mode);
    if (file < 0 && errno == EEXIST && unlink(path_.c_str()) == 0) file = open(path_.c_str(), flags, mode);
    if (file < 0) {
        const int error = errno;
        unregister_path(slot_);
        throw pack_error(shown_output + ": cannot be written: " + std::strerror(error));
    }
    close(file);
}

temporary_file::~temporary_file() {
    unlink(path_.c_str());
    unregister_path(slot_);
}

void temporary_file::move_to(const std::filesystem::path& output) {
    check_output_kind(output);
    if (std::rename(path_.c_str(), output.c_str()) != 0) {
        throw pack_error(display_bytes(output.native()) + ": cannot be written: " + std::strerror(errno));
    }
}
