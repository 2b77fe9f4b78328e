// Temporary files beside the output and their removal, also from a signal handler.
#include "packer/files/temporary_file.h"

#include "packer/files/file_system.h"
#include "packer/files/output_checks.h"
#include "packer/files/pack_error.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#endif

namespace {

constexpr int TEMPORARY_SLOTS = 32;
#ifdef _WIN32
const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGBREAK};
#else
const int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
#endif

// The system's own path characters: UTF-16 on Windows, bytes elsewhere.
using path_char = std::filesystem::path::value_type;

// What the signal handler may touch: lock-free atomics that it only reads. The paths are
// allocated and freed outside the handler; the program has one thread, so a path is never
// freed while the handler runs.
static_assert(std::atomic<path_char*>::is_always_lock_free);
std::atomic<path_char*> registered_paths[TEMPORARY_SLOTS];

// Every temporary name this run made and the output it stands for, for naming_the_output;
// kept after the files are gone, since messages are printed once the stack has unwound.
std::vector<std::pair<std::string, std::string>> temporary_names;

void remove_path(const path_char* path) {
#ifdef _WIN32
    _wunlink(path);
#else
    unlink(path);
#endif
}

extern "C" void remove_and_reraise(int signal_number) {
    for (std::atomic<path_char*>& slot : registered_paths) {
        if (const path_char* path = slot.load()) remove_path(path);
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);  // delivered when the handler returns, since it is blocked here
}

int register_path(const std::filesystem::path& path) {
    const auto& text = path.native();
    path_char* copy = static_cast<path_char*>(std::malloc((text.size() + 1) * sizeof(path_char)));
    if (!copy) throw pack_error("out of memory");
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(path_char));
    for (int slot = 0; slot < TEMPORARY_SLOTS; ++slot) {
        path_char* expected = nullptr;
        if (registered_paths[slot].compare_exchange_strong(expected, copy)) return slot;
    }
    std::free(copy);
    throw pack_error("more than " + std::to_string(TEMPORARY_SLOTS) + " temporary files at once");
}

void unregister_path(int slot) { std::free(registered_paths[slot].exchange(nullptr)); }

// Creates path anew, exclusively: never writes through a link or into a file that someone else
// made. Returns 0 or the errno value.
int create_exclusively(const std::filesystem::path& path, mode_t mode) {
#ifdef _WIN32
    (void)mode;  // Windows has no such permission bits
    const int flags = _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY;
    int file = _wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
    if (file < 0 && errno == EEXIST && _wunlink(path.c_str()) == 0) file = _wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
    if (file < 0) return errno;
    _close(file);
#else
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int file = open(path.c_str(), flags, mode);
    if (file < 0 && errno == EEXIST && unlink(path.c_str()) == 0) file = open(path.c_str(), flags, mode);
    if (file < 0) return errno;
    close(file);
#endif
    return 0;
}

#ifdef _WIN32
// Whether another program holds path open without letting it be deleted or replaced: the
// system reports a replacement refused for that reason as access denied, as it does one
// refused by the file's permissions.
bool open_without_delete_sharing(const std::filesystem::path& path) {
    const HANDLE file = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    /*security*/ nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, /*template*/ nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}
#else
sigset_t cleanup_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : CLEANUP_SIGNALS) sigaddset(&set, signal_number);
    return set;
}
#endif

}  // namespace

void remove_temporary_files_on_signals() {
#ifdef _WIN32
    for (const int signal_number : CLEANUP_SIGNALS) std::signal(signal_number, remove_and_reraise);
#else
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
#endif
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
    : path_(output.parent_path() / std::filesystem::u8path("." + utf8_of(output.filename()) + ".tarven-pack-" +
                                                  std::to_string(getpid()) + suffix)),
      slot_(register_path(path_)) {
    const std::string shown_output = shown(output);
    temporary_names.emplace_back(shown(path_), shown_output);
    if (const int error = create_exclusively(path_, mode); error != 0) {
        unregister_path(slot_);
        throw pack_error(shown_output + ": cannot be written: " + std::strerror(error));
    }
}

temporary_file::~temporary_file() {
    remove_path(path_.c_str());
    unregister_path(slot_);
}

void temporary_file::move_to(const std::filesystem::path& output) {
    check_output_kind(output);
#ifdef _WIN32
    if (!MoveFileExW(path_.c_str(), usable_path(output).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_USER_MAPPED_FILE ||
            (error == ERROR_ACCESS_DENIED && open_without_delete_sharing(usable_path(output)))) {
            throw pack_error(shown(output) + ": cannot be replaced: it is open in another program (a running "
                             "launcher, an editor, a virus scanner); close it and pack again");
        }
        throw pack_error(shown(output) + ": cannot be written: " + std::system_category().message(static_cast<int>(error)));
    }
#else
    if (std::rename(path_.c_str(), output.c_str()) != 0) {
        throw pack_error(shown(output) + ": cannot be written: " + std::strerror(errno));
    }
#endif
}
