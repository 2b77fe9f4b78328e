// Files that the packer writes beside its output before the output exists: removed on every
// way out (failure, exception, interruption by a signal) unless moved into place.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

// Permissions a file is created with, before the umask: a launcher is executable, as a
// linker's output is; a bare payload is data.
constexpr mode_t EXECUTABLE_FILE_MODE = 0755;
constexpr mode_t DATA_FILE_MODE = 0666;

// On SIGINT, SIGTERM, SIGHUP and SIGPIPE (on Windows SIGINT, SIGTERM and SIGBREAK): the
// registered temporary files are removed, and the signal then ends the packer as it would have.
// A signal that was ignored when the packer started stays ignored. SIGXFSZ is ignored, so that
// a file-size limit fails the write with a message.
void remove_temporary_files_on_signals();

// A message that names a temporary file at its start names the output it stands for instead:
// the user gave the output, the hidden file is the packer's own.
std::string naming_the_output(const std::string& message);

class temporary_file {
public:
    // Creates ".OUTNAME.tarven-pack-PID" + suffix beside output, empty, with mode (before the
    // umask); a stale file of that name is replaced. Throws pack_error naming output.
    temporary_file(const std::filesystem::path& output, const std::string& suffix,
                   mode_t mode = DATA_FILE_MODE);
    ~temporary_file();
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Renames the file to output, replacing the regular file that may be there; refuses
    // anything else found there by then. Throws pack_error.
    void move_to(const std::filesystem::path& output);

private:
    std::filesystem::path path_;
    int slot_;
};
