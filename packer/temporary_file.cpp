// Temporary files beside the output and their removal, also from a signal handler.
#include "temporary_file.h"

#include "file_system.h"
#include "names.h"
#include "pack_error.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

namespace {

constexpr int TEMPORARY_SLOTS = 4;
constexpr std::size_t TEMPORARY_PATH_CHARS = 4096;

// Plain arrays of the system's own path characters: the signal handler may only unlink what
// it finds here.
using path_char = std::filesystem::path::value_type;
path_char registered_paths[TEMPORARY_SLOTS][TEMPORARY_PATH_CHARS];

void remove_path(const path_char* path) {
#ifdef _WIN32
    _wunlink(path);
#else
    unlink(path);
#endif
}
volatile std::sig_atomic_t slot_in_use[TEMPORARY_SLOTS];

extern "C" void remove_and_reraise(int signal_number) {
    for (int slot = 0; slot < TEMPORARY_SLOTS; ++slot) {
        if (slot_in_use[slot]) remove_path(registered_paths[slot]);
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

int register_path(const std::filesystem::path& path) {
    const auto& text = path.native();
    for (int slot = 0; slot < TEMPORARY_SLOTS; ++slot) {
        if (slot_in_use[slot] || text.size() >= TEMPORARY_PATH_CHARS) continue;
        std::memcpy(registered_paths[slot], text.c_str(), (text.size() + 1) * sizeof(path_char));
        slot_in_use[slot] = 1;
        return slot;
    }
    return -1;  // not removed on a signal; still removed on every other way out
}

}  // namespace

void remove_temporary_files_on_signals() {
#ifdef SIGHUP
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, remove_and_reraise);
#else
    for (const int signal_number : {SIGINT, SIGTERM}) std::signal(signal_number, remove_and_reraise);
#endif
}

temporary_file::temporary_file(const std::filesystem::path& output, const std::string& suffix)
    : path_(output.parent_path() / path_from_utf8("." + utf8_of(output.filename()) + ".tarven-pack-" +
                                                  std::to_string(getpid()) + suffix)),
      slot_(register_path(path_)) {}

temporary_file::~temporary_file() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    if (slot_ >= 0) slot_in_use[slot_] = 0;
}

void temporary_file::move_to(const std::filesystem::path& output) {
    std::error_code error;
    std::filesystem::rename(path_, output, error);
    if (error) throw pack_error(display_bytes(utf8_of(output)) + ": cannot be written: " + error.message());
}
