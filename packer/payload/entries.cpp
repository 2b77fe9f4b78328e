// Resolving inputs to files: the walk of directories with its symbolic-link policy, the order
// of entries, and the naming rules applied to each.
#include "packer/payload/entries.h"

#include "packer/files/file_system.h"
#include "packer/files/pack_error.h"
#include "packer/payload/names.h"
#include "packer/payload/windows_dlls.h"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace {

struct found_file {
    fs::path source;
    std::vector<std::string> components;  // relative to the directory walked
    std::string sort_key;                 // components joined by backslash, UTF-8
};

[[noreturn]] void fail_on(const fs::path& path, const std::string& what) {
    throw pack_error(shown(path) + ": " + what);
}

// Follows symbolic links: a link counts as what it points to.
fs::file_status status_of(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found) {
        std::error_code link_error;
        if (fs::is_symlink(fs::symlink_status(path, link_error))) {
            fail_on(path, "is a symbolic link to nothing");
        }
        fail_on(path, "no such file or directory");
    }
    if (error) fail_on(path, "cannot be read: " + error.message());
    return status;
}

// Every regular file below directory, links followed into files and directories alike; a
// link back to a directory that is being walked would never end and is refused. Other kinds
// of files (pipes, sockets, devices) are passed over.
void walk(const fs::path& directory, std::vector<std::string>& relative,
          std::vector<std::string>& walking, std::vector<found_file>& found, std::vector<walked_directory>* walked) {
    std::error_code error;
    const std::string identity = directory_identity(directory, error);
    if (error) fail_on(directory, "cannot be read: " + error.message());
    if (std::find(walking.begin(), walking.end(), identity) != walking.end()) {
        fail_on(directory, "is a symbolic link to a directory that contains it");
    }
    walking.push_back(identity);
    if (const std::optional<file_identity> seen = identity_of(directory); seen && walked) {
        walked->push_back({*seen, shown(directory)});
    }
    const std::vector<fs::path> children = directory_children(directory, error);
    if (error) fail_on(directory, "cannot be read: " + error.message());
    for (const fs::path& child : children) {
        relative.push_back(utf8_of(child.filename()));
        const fs::file_status status = status_of(child);
        if (fs::is_directory(status)) {
            walk(child, relative, walking, found, walked);
        } else if (fs::is_regular_file(status)) {
            std::string key;
            for (const std::string& component : relative) key += (key.empty() ? "" : "\\") + component;
            found.push_back({child, relative, key});
        }
        relative.pop_back();
    }
    walking.pop_back();
}

std::uint64_t size_of(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) fail_on(path, "cannot be read: " + error.message());
    return size;
}

class entry_list {
public:
    void add(const fs::path& source, const std::vector<std::string>& components) {
        std::u16string name;
        try {
            name = make_payload_name(components);
            names_.add(name, shown(source));
        } catch (const name_rule_error& broken) {
            std::string joined;
            for (const std::string& component : components) joined += (joined.empty() ? "" : "\\") + component;
            fail_on(source, "payload name \"" + display_bytes(joined) + "\" " + broken.rule);
        }
        entries_.push_back({source, shown(source), name, size_of(source)});
    }

    std::vector<pack_entry> take() { return std::move(entries_); }

private:
    name_registry names_;
    std::vector<pack_entry> entries_;
};

// A file's own name: for a link, the link's, not its target's.
std::string file_name_of(const fs::path& path) { return utf8_of(path.filename()); }

// The NAME of "PATH=NAME" as its components; throws pack_error naming argument.
std::vector<std::string> given_name(const std::string& argument, std::size_t equals) {
    try {
        return split_given_name(argument.substr(equals + 1));
    } catch (const name_rule_error& broken) {
        throw pack_error(display_bytes(argument) + ": payload name \"" + display_bytes(argument.substr(equals + 1)) +
                         "\" " + broken.rule);
    }
}

// The application library's NAME: the launcher loads it from the top of the run's directory,
// and by a name that says it is a library.
std::vector<std::string> application_name(const std::string& argument, std::size_t equals) {
    std::vector<std::string> components = given_name(argument, equals);
    const std::string& name = components.back();
    const auto refuse = [&](const char* rule) {
        throw pack_error(display_bytes(argument) + ": application library name \"" +
                         display_bytes(argument.substr(equals + 1)) + "\" " + rule);
    };
    if (components.size() != 1) refuse("must lie at the top of the payload: no '\\' or '/' in it");
    if (name.size() < 5 || fold_dll_name(name.substr(name.size() - 4)) != ".dll") refuse("must end in .dll");
    return components;
}

}  // namespace

std::vector<pack_entry> collect_entries(const std::string& application,
                                        const std::vector<std::string>& arguments,
                                        std::vector<walked_directory>* walked) {
    entry_list list;
    const std::size_t application_equals = application.find('=');
    const fs::path library = path_from_utf8(application.substr(0, application_equals));
    const std::vector<std::string> library_name = application_equals == std::string::npos
                                                      ? std::vector<std::string>{}
                                                      : application_name(application, application_equals);
    if (!fs::is_regular_file(status_of(library))) {
        fail_on(library, "the application library must be a regular file");
    }
    list.add(library, library_name.empty() ? std::vector<std::string>{file_name_of(library)} : library_name);

    for (const std::string& argument : arguments) {
        const std::size_t equals = argument.find('=');
        const fs::path path = path_from_utf8(argument.substr(0, equals));
        const std::vector<std::string> prefix =
            equals == std::string::npos ? std::vector<std::string>{} : given_name(argument, equals);
        const fs::file_status status = status_of(path);
        if (fs::is_regular_file(status)) {
            list.add(path, prefix.empty() ? std::vector<std::string>{file_name_of(path)} : prefix);
        } else if (fs::is_directory(status)) {
            std::vector<std::string> relative;
            std::vector<std::string> walking;
            std::vector<found_file> found;
            walk(path, relative, walking, found, walked);
            std::sort(found.begin(), found.end(), [](const found_file& a, const found_file& b) {
                return a.sort_key < b.sort_key;  // UTF-8 byte order is code-point order
            });
            for (const found_file& file : found) {
                std::vector<std::string> components = prefix;
                components.insert(components.end(), file.components.begin(), file.components.end());
                list.add(file.source, components);
            }
        } else {
            fail_on(path, "is neither a regular file nor a directory");
        }
    }
    return list.take();
}
