// The link of a launcher executable: what the launcher library provides, the command line
// (in the order the build itself links launchers), and running the cross compiler.
#include "launcher_link.h"

#include "names.h"
#include "pack_error.h"
#include "temporary_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What check_launcher_library looks for. link_launcher spells the same names again, the two
// archives as -ltarven_entry and -ltarven_launcher, so a file renamed or added in one place has to
// change in the other.
const char* const LIBRARY_FILES[] = {"libtarven_entry.a", "libtarven_launcher.a", "tarven_manifest.o",
                                     "link-options.txt", "payload.ld"};

// Keeps the PE time stamp out of the image, so that the same inputs give the same file.
const char NO_TIME_STAMP_OPTION[] = "-Wl,--no-insert-timestamp";

// Each line becomes one argument as it stands, with no shell and no splitting at spaces: "-a -b"
// on one line would reach the compiler as a single argument. Empty lines are dropped, since an
// empty argument would be passed on as a file name.
std::vector<std::string> read_link_options(const fs::path& file) {
    std::ifstream in(file);
    if (!in) throw pack_error(display_bytes(file.native()) + ": cannot be read");
    std::vector<std::string> options;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) options.push_back(line);
    }
    return options;
}

// Where the running program lies: the kernel knows best; argv[0] serves where it does not.
fs::path own_executable(const char* argv0) {
    std::error_code error;
    // The link leads to the real file, so a packer started through a symbolic link still finds the
    // library beside its own directory.
    const fs::path proc = fs::read_symlink("/proc/self/exe", error);
    if (!error) return proc;
    const fs::path given = argv0 ? argv0 : "";
    if (given.has_parent_path()) return fs::absolute(given, error);
    return given;
}

}  // namespace

fs::path default_launcher_library(const char* argv0) {
    // For /opt/t/bin/tarven-pack this gives /opt/t/lib/tarven. The path is shortened as text
    // alone, so the directory need not exist; check_launcher_library finds that out.
    return (own_executable(argv0).parent_path() / ".." / "lib" / "tarven").lexically_normal();
}

void check_launcher_library(const fs::path& directory) {
    for (const char* name : LIBRARY_FILES) {
        std::error_code error;
        // The overload with an error code returns false instead of throwing, so a path that cannot
        // be examined ends in the same pack_error as a missing file.
        if (!fs::is_regular_file(directory / name, error)) {
            throw pack_error(display_bytes(directory.native()) + ": no launcher library here (" + name +
                             " is missing); build the project or give --launcher-lib DIR");
        }
    }
}

void run_tool(const std::vector<std::string>& command, const std::string& tool, const std::string& failure,
              const std::string& hint) {
    // argv needs writable char pointers, and command is const, hence the copy. The pointers lead
    // into these strings, so arguments must stay unchanged and alive until the tool is started.
    // command must hold at least the tool's path.
    std::vector<std::string> arguments = command;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = spawn_watched_tool(child, command[0].c_str(), argv.data());
    if (spawned != 0) {
        throw pack_error(display_bytes(command[0]) + ": cannot run " + tool + ": " + std::strerror(spawned) + " (" +
                         hint + ")");
    }
    const int status = wait_for_watched_tool(child);
    // This is a wait status, not an exit code: WEXITSTATUS means something only after WIFEXITED,
    // and WTERMSIG only for a child that a signal ended.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    const std::string how = WIFEXITED(status) ? "exited with code " + std::to_string(WEXITSTATUS(status))
                                              : "was ended by signal " + std::to_string(WTERMSIG(status));
    throw pack_error(failure + ": " + display_bytes(command[0]) + " " + how);
}

void link_launcher(const std::string& compiler, const fs::path& library, const fs::path& payload_object,
                   const fs::path& output, const std::string& shown_output,
                   const std::optional<fs::path>& resource_object) {
    std::vector<std::string> arguments = {compiler};
    for (const std::string& option : read_link_options(library / "link-options.txt")) {
        arguments.push_back(option);
    }
    arguments.push_back(NO_TIME_STAMP_OPTION);
    arguments.push_back("-Wl,-T," + (library / "payload.ld").native());
    // The payload object precedes the archives and the system library follows them, because a
    // GNU-style linker searches an archive only for symbols that are still undefined when it gets
    // there.
    arguments.push_back(payload_object.native());
    arguments.push_back("-L" + library.native());
    arguments.push_back("-ltarven_entry");
    arguments.push_back("-ltarven_launcher");
    // One object or the other is linked, not both, so a given resource object also has to bring
    // whatever the launcher needs from tarven_manifest.o.
    arguments.push_back(resource_object ? resource_object->native() : (library / "tarven_manifest.o").native());
    arguments.push_back("-lshell32");
    arguments.push_back("-o");
    arguments.push_back(output.native());
    run_tool(arguments, "the cross compiler", shown_output + ": the link failed", "give --cxx PATH or set TARVEN_CXX");
}
