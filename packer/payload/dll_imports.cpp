// The walk from the payload's DLLs through what they import, with the search of --dll-path
// directories.
#include "packer/payload/dll_imports.h"

#include "packer/files/file_system.h"
#include "packer/files/pack_error.h"
#include "packer/payload/names.h"
#include "packer/payload/windows_dlls.h"
#include "packer/pe/pe_imports.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace {

// A payload name's directory part, folded, with its final backslash; empty at the top.
std::string folded_directory(const std::string& payload_name) {
    // The backslash is kept so that a DLL name can be appended as it is: "Bin\Sub\x.dll" gives
    // "bin\sub\".
    const std::size_t backslash = payload_name.rfind('\\');
    return backslash == std::string::npos ? std::string() : fold_dll_name(payload_name.substr(0, backslash + 1));
}

bool ends_with_dll(const std::string& folded) {
    // Takes a name already folded. The length test comes first because size() - 4 would wrap
    // around for a shorter one.
    return folded.size() >= 4 && folded.compare(folded.size() - 4, 4, ".dll") == 0;
}

struct missing_dll {
    std::string name;
    std::vector<std::string> importers;
    std::vector<std::string> passed_over;
};

// The --dll-path directories, each listed once: file names by folded name, in name order.
class dll_search {
public:
    // Every directory is read here, before any lookup, so a wrong --dll-path fails the packing
    // even when no DLL turns out to be missing. A multimap, because a case-sensitive file system
    // can hold Foo.dll and foo.dll side by side.
    explicit dll_search(const std::vector<fs::path>& directories) {
        for (const fs::path& directory : directories) {
            std::error_code error;
            if (!fs::is_directory(directory, error)) throw pack_error(shown(directory) + ": --dll-path names no directory");
            std::multimap<std::string, std::string> files;
            for (const fs::path& child : directory_children(directory, error)) {
                const std::string name = utf8_of(child.filename());
                files.emplace(fold_dll_name(name), name);
            }
            if (error) throw pack_error(shown(directory) + ": cannot be read: " + error.message());
            listings_.push_back({directory, std::move(files)});
        }
    }

    // The first 64-bit DLL of that name, directory by directory; the exact spelling goes before
    // other cases, then name order. What was found and refused goes to passed_over.
    std::optional<fs::path> find(const std::string& name, std::vector<std::string>& passed_over) const {
        for (const auto& [directory, files] : listings_) {
            std::vector<std::string> candidates;
            const auto [first, last] = files.equal_range(fold_dll_name(name));
            for (auto file = first; file != last; ++file) candidates.push_back(file->second);
            // When just one of the two is spelled exactly as asked, it wins; otherwise byte order
            // decides. For "Foo.dll" the candidates FOO.dll, Foo.dll and foo.dll are tried as
            // Foo.dll, FOO.dll, foo.dll.
            std::sort(candidates.begin(), candidates.end(), [&](const std::string& a, const std::string& b) {
                return (a == name) != (b == name) ? a == name : a < b;
            });
            for (const std::string& candidate : candidates) {
                const fs::path path = directory / fs::u8path(candidate);
                std::error_code error;
                // What counts is that imported_dlls returns a list, even an empty one: a DLL that
                // imports nothing is still a find.
                if (fs::is_regular_file(path, error) && imported_dlls(path, shown(path))) return path;
                passed_over.push_back(shown(path));
            }
        }
        return std::nullopt;
    }

private:
    struct listing {
        fs::path directory;
        std::multimap<std::string, std::string> files;
    };
    std::vector<listing> listings_;
};

std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // One item stands alone, two give "a and b", three "a, b and c".
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    return text;
}

// Adds the found DLLs to entries at the top, in payload-name order, every name rule applied.
void append_found(std::vector<pack_entry>& entries, const std::map<std::string, fs::path>& found) {
    // Gathered apart from entries because found is in folded-name order, while the additions are
    // to follow in payload-name order.
    std::vector<pack_entry> added;
    for (const auto& [folded, path] : found) {
        const std::string file_name = utf8_of(path.filename());
        pack_entry entry{path, shown(path), {}, 0};
        try {
            entry.name = make_payload_name({file_name});
        } catch (const name_rule_error& broken) {
            throw pack_error(entry.display + ": payload name \"" + display_bytes(file_name) + "\" " + broken.rule);
        }
        std::error_code error;
        entry.size = fs::file_size(path, error);
        if (error) throw pack_error(entry.display + ": cannot be read: " + error.message());
        added.push_back(std::move(entry));
    }
    std::sort(added.begin(), added.end(), [](const pack_entry& a, const pack_entry& b) {
        return display_name(a.name) < display_name(b.name);  // UTF-8 byte order is code-point order
    });
    // Filled with the names already packed first, so that an added DLL is checked against them as
    // well as against the other additions.
    name_registry names;
    for (const pack_entry& entry : entries) names.add(entry.name, entry.display);
    for (pack_entry& entry : added) {
        try {
            names.add(entry.name, entry.display);
        } catch (const name_rule_error& broken) {
            throw pack_error(entry.display + ": payload name \"" + display_name(entry.name) + "\" " + broken.rule);
        }
        entries.push_back(std::move(entry));
    }
}

}  // namespace

void resolve_missing_dlls(std::vector<pack_entry>& entries, const dll_check& check, const std::string& shown_output) {
    const dll_search search(check.search_directories);
    struct to_read {
        fs::path source;
        std::string display;
        std::string directory;  // folded, see folded_directory
    };
    std::set<std::string> present;  // folded payload names
    std::deque<to_read> queue;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string name = display_name(entries[i].name);
        present.insert(fold_dll_name(name));
        // The application library, entry 0, is read whatever its name is; other entries need the
        // .dll ending.
        if (i == 0 || ends_with_dll(fold_dll_name(name))) {
            queue.push_back({entries[i].source, entries[i].display, folded_directory(name)});
        }
    }
    std::map<std::string, fs::path> found;       // folded name -> file in a search directory
    std::map<std::string, std::string> found_for;  // folded name -> the importer it was found for
    std::map<std::string, missing_dll> missing;  // folded name -> report
    // Breadth first. A DLL found in a search directory is queued once, as its name enters present
    // at the same moment, so DLLs that import each other do not keep the walk going.
    for (; !queue.empty(); queue.pop_front()) {
        const to_read dll = queue.front();
        const std::optional<std::vector<imported_dll>> imports = imported_dlls(dll.source, dll.display);
        if (!imports) continue;  // not a 64-bit image: the loader would refuse it anyway
        for (const imported_dll& imported : *imports) {
            const std::string folded = fold_dll_name(imported.name);
            // An import "B.dll" of "plugins\a.dll" is looked for as "b.dll" and as
            // "plugins\b.dll"; a copy in some other directory of the payload does not count.
            if (is_windows_dll(folded) || present.count(folded) != 0 || present.count(dll.directory + folded) != 0) {
                continue;
            }
            const std::string importer = dll.display + (imported.delayed ? " (delay-loaded)" : "");
            // The search runs for the first importer only. An entry that is already there means an
            // earlier search found nothing, so later importers are just added to its report.
            auto [report, first_time] = missing.try_emplace(folded, missing_dll{imported.name, {}, {}});
            if (first_time) {
                if (std::optional<fs::path> file = search.find(imported.name, report->second.passed_over)) {
                    // The report had to exist during the search to collect the refused files; a
                    // find makes it void, along with what was passed over on the way.
                    missing.erase(report);
                    found.emplace(folded, *file);
                    found_for.emplace(folded, importer);
                    present.insert(folded);
                    // The empty directory says that it will lie at the top, where its own imports
                    // are looked for too.
                    queue.push_back({*file, shown(*file), ""});
                    continue;
                }
            }
            std::vector<std::string>& importers = report->second.importers;
            // A name that occurs twice in one DLL's imports lists that DLL once, but a static and
            // a delayed import of it are two different texts and both appear.
            if (std::find(importers.begin(), importers.end(), importer) == importers.end()) importers.push_back(importer);
        }
    }
    // Comes before the strict check, so entries has already grown when that check throws.
    append_found(entries, found);

    std::vector<std::string> searched;
    for (const fs::path& directory : check.search_directories) searched.push_back(shown(directory));
    // The map is ordered by folded name, which makes the order of the lines independent of the
    // order in which the DLLs were walked.
    for (const auto& [folded, report] : missing) {
        std::string line = std::string("tarven-pack: ") + (check.strict ? "" : "warning: ") + display_bytes(report.name) +
                           ", imported by " + listed(report.importers) +
                           ", is neither in the payload nor part of Windows";
        if (!searched.empty()) line += ", nor in --dll-path " + listed(searched);
        if (!report.passed_over.empty()) line += "; passed over, not a 64-bit DLL: " + listed(report.passed_over);
        line += " (pack it, or give --dll-path DIR where it lies)";
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    // Thrown after the loop, so that one run shows all the missing DLLs and not just the first.
    if (check.strict && !missing.empty()) {
        throw pack_error(shown_output + ": not written: " + std::to_string(missing.size()) +
                         (missing.size() == 1 ? " DLL is" : " DLLs are") +
                         " missing, and --strict makes that an error");
    }
    // Reached only when the packing goes on, so a strict failure prints no "added" lines. The
    // importer named is the first one met; found and found_for are filled together, so at() finds
    // its key.
    if (check.name_added) {
        for (const auto& [folded, path] : found) {
            std::fprintf(stderr, "tarven-pack: added %s from %s, imported by %s\n",
                         display_bytes(utf8_of(path.filename())).c_str(), shown(path.parent_path()).c_str(),
                         found_for.at(folded).c_str());
        }
    }
}
