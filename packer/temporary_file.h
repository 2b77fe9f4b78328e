// Files that the packer writes beside its output before the output exists: removed on every
// way out (failure, exception, interruption by a signal) unless moved into place.
#pragma once

#include <filesystem>
#include <string>

// Removes registered temporary files when SIGINT, SIGTERM or SIGHUP ends the packer.
void remove_temporary_files_on_signals();

class temporary_file {
public:
    // A name beside output, unique to this process: ".OUTNAME.tarven-pack-PID" + suffix.
    temporary_file(const std::filesystem::path& output, const std::string& suffix);
    ~temporary_file();
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Renames the file to output, replacing what was there. Throws pack_error.
    void move_to(const std::filesystem::path& output);

private:
    std::filesystem::path path_;
    int slot_;
};
