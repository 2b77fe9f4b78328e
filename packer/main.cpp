// tarven-pack: the command line, its help, the steps from input files to a launcher
// executable or a bare payload, and the listing of a launcher's contents.
#include "packer/files/file_system.h"
#include "packer/files/output_checks.h"
#include "packer/files/pack_error.h"
#include "packer/files/temporary_file.h"
#include "packer/image/launcher_facts.h"
#include "packer/image/launcher_image.h"
#include "packer/image/launcher_kinds.h"
#include "packer/image/resources.h"
#include "packer/image/stack_reserve.h"
#include "packer/image/version_limits.h"
#include "packer/payload/cached_payload.h"
#include "packer/payload/dll_imports.h"
#include "packer/payload/entries.h"
#include "packer/payload/limits.h"
#include "packer/payload/names.h"
#include "packer/payload/compressed_payload.h"
#include "packer/payload/payload_listing.h"
#include "packer/payload/payload_writer.h"
#include "packer/pe/pe_exports.h"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The status for every exception that main catches, usage errors included.
constexpr int EXIT_FAILED = 2;
// The export that pack requires of the first entry, unless --no-check-export is given.
const char APPLICATION_ENTRY[] = "run_code";

// Filled by parse_arguments, which also refuses combinations that make no sense, and then only
// read. The defaults are what a run uses when an option is absent; an empty optional means that
// the option was not given. When listed_launcher is set, main reads nothing else from here.
struct options {
    std::string output;
    std::string application;
    // Still the text of the command line, PATH or PATH=NAME, in the order given; collect_entries
    // in pack takes it from there. The same goes for application.
    std::vector<std::string> entries;
    bool payload_only = false;
    bool check_export = true;
    bool quiet = false;
    launcher_kind kind = launcher_kind::gui;
    std::uint64_t stack_bytes = DEFAULT_STACK_BYTES;
    // Without a value the files are stored as they are. Its presence also selects the default
    // launcher image, since a compressed payload needs one that can decode it.
    std::optional<int> compression_level;
    std::optional<std::string> launcher_image;
    std::optional<std::string> cache;  // the name given, empty for the output's base name
    std::optional<std::string> listed_launcher;  // --list: nothing is packed
    resource_request resources;
    dll_check dlls;
};

void print_help() {
    // The text is a printf format: a percent sign meant for the reader is doubled, as around
    // LOCALAPPDATA, and the arguments at the end must follow the order and types of the
    // conversions: three strings for the stack sizes, three ints for the levels, three size_t
    // limits and the payload limit. Moving a paragraph that holds a conversion means moving its
    // argument too.
    std::printf(
        "Usage: tarven-pack -o OUT.exe [options] APP.dll[=NAME] [ENTRY ...]\n"
        "       tarven-pack --list LAUNCHER.exe\n"
        "\n"
        "Makes OUT.exe, a Windows x86-64 launcher that carries APP.dll and the ENTRY files,\n"
        "unpacks them into a fresh directory at each start and calls APP.dll's run_code.\n"
        "\n"
        "  APP.dll    the application library: the first entry, named by its file name, or\n"
        "             NAME (APP.dll=NAME), which must end in .dll and hold no '\\' or '/'\n"
        "  ENTRY      PATH or PATH=NAME (PATH ends at the first '='). A file becomes an entry\n"
        "             named by its file name, or NAME. A directory adds every regular file\n"
        "             below it, named by its path relative to the directory, under NAME when\n"
        "             given. '/' in NAME is written as '\\'.\n"
        "\n"
        "Options:\n"
        "  -o, --output FILE     the executable to write (required)\n"
        "      --payload-only    write the payload bytes alone instead of an executable\n"
        "      --no-check-export skip the check that APP.dll is a PE32+ x86-64 DLL exporting\n"
        "                        run_code\n"
        "      --console         make a console-subsystem launcher: started from a console, it\n"
        "                        shares that console, the console waits for it and gets its exit\n"
        "                        code, and Ctrl-C reaches it. For command-line programs. Without\n"
        "                        it the launcher is a GUI-subsystem program, for programs with\n"
        "                        windows or none: it opens no console, and a console does not\n"
        "                        wait for it\n"
        "      --utf8            the manifest also makes UTF-8 the process's active code page\n"
        "                        (Windows 10 1903 and later): narrow C runtime functions then\n"
        "                        take UTF-8, as the arguments run_code hands on\n"
        "      --stack-size SIZE the stack that run_code runs on, in bytes or with K or M\n"
        "                        (default %s, from %s to %s): address space reserved, not memory\n"
        "      --compress[=LEVEL]  compress the files with zstd at LEVEL, %d to %d (default\n"
        "                        %d): a smaller launcher that decodes them on several threads\n"
        "                        at each start. Files are grouped by extension in the payload\n"
        "      --launcher-image FILE  the launcher image to pack into (default: the packer's\n"
        "                        directory/../lib/tarven/launcher-gui.image, or\n"
        "                        launcher-console.image with --console; with --compress the\n"
        "                        image's name ends in -zstd.image)\n"
        "      --cache[=NAME]    run from a per-user cache instead of a fresh directory at each\n"
        "                        start: the first start of a build extracts it into\n"
        "                        %%LOCALAPPDATA%%\\Tarven\\NAME\\BUILD, later ones check it and run the\n"
        "                        application in the launcher's own process. NAME: 1 to 64 letters,\n"
        "                        digits, '.', '_' and '-' (default: OUT's base name); BUILD: a\n"
        "                        digest of the payload. Images: launcher-gui-cached.image and\n"
        "                        launcher-console-cached.image\n"
        "      --icon FILE.ico   give the executable this icon\n"
        "      --dll-path DIR    a directory that holds DLLs the payload's DLLs need; repeat it\n"
        "                        to search several in order (see Missing DLLs below)\n"
        "      --strict          a missing DLL is an error instead of a warning\n"
        "      --version-info KEY=VALUE  a version string of the executable; repeat it for\n"
        "                        each of FileDescription, ProductName, CompanyName,\n"
        "                        FileVersion, ProductVersion (numbers like 1.2.3.4),\n"
        "                        LegalCopyright, OriginalFilename; at most %zu UTF-16\n"
        "                        code units each\n"
        "  -q, --quiet           no progress (shown on a terminal only) and no note of the DLLs\n"
        "                        added from a --dll-path, on standard error\n"
        "      --list LAUNCHER   show what LAUNCHER carries, entry by entry (size and name), and\n"
        "                        how it was packed (its mode: per-run, or cached with its cache\n"
        "                        name and build); packs nothing\n"
        "  -h, --help            show this text\n"
        "      --version         show the version\n"
        "\n"
        "Order: APP.dll, then the entries as given, each directory's files sorted by payload\n"
        "name in code-point order. The same inputs give byte-identical output.\n"
        "\n"
        "Names are UTF-16 from the UTF-8 file names and must be valid on Windows: relative,\n"
        "components separated by '\\'; no empty, \".\" or \"..\" component; none of < > : \" | ? *\n"
        "and no control character (U+0001 to U+001F); no component ending in a dot or a space;\n"
        "no reserved device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, CLOCK$, COM0-COM9,\n"
        "LPT0-LPT9, COM and LPT with a superscript 1, 2 or 3, in any case, with or without an\n"
        "extension); at most %zu UTF-16 code units, %zu in one component; unique without\n"
        "regard to case; no name that another one needs as a directory. A backslash inside a\n"
        "file name on disk is refused too.\n"
        "\n"
        "Symbolic links are followed, on the command line and inside directories, into files\n"
        "and directories alike; a link to a directory that contains it is refused. Inside\n"
        "directories, pipes, sockets and devices are passed over.\n"
        "\n"
        "Missing DLLs: the DLLs that APP.dll and every *.dll entry import (import and\n"
        "delay-load tables) are checked, and what they import in turn. A DLL that is neither\n"
        "in the payload's top directory (or beside its importer) nor part of Windows is named\n"
        "with the DLL that imports it and where it was looked for; one found in a --dll-path\n"
        "directory is added to the payload's top directory instead, after the other entries,\n"
        "in name order, and named on standard error.\n"
        "\n"
        "The output must be a regular file or a path that does not exist yet; it must not be\n"
        "one of the inputs nor lie in a directory that is packed.\n"
        "\n"
        "Size: an executable holds a payload (names, sizes and contents with their framing)\n"
        "of at most %llu bytes (4 GiB - 16 MiB), and resources (manifest, icon, version block)\n"
        "of at most 4 MiB; larger ones are refused before anything is written.\n"
        "\n"
        "The packer writes the executable itself: no compiler, linker or resource compiler\n"
        "is needed, and --launcher-lib and --cxx, which named them, are gone.\n"
        "\n"
        "Exit status: 0 on success, 2 on any error; then nothing is left at OUT.exe.\n",
        stack_size_text(DEFAULT_STACK_BYTES).c_str(), stack_size_text(MIN_STACK_BYTES).c_str(),
        stack_size_text(MAX_STACK_BYTES).c_str(), MIN_COMPRESSION_LEVEL, MAX_COMPRESSION_LEVEL,
        DEFAULT_COMPRESSION_LEVEL, MAX_VERSION_STRING_UNITS, MAX_NAME_UNITS, MAX_COMPONENT_UNITS,
        static_cast<unsigned long long>(MAX_PAYLOAD_BYTES));
}

// Throws instead of exiting, so main prints the message with its prefix and chooses the exit
// status, as for any other error. Being noreturn, it can end a path in a function that has to
// return a value.
[[noreturn]] void usage_error(const std::string& what) {
    throw pack_error(what + " (see tarven-pack --help)");
}

// --compress or --compress=LEVEL.
int compression_level(const std::string& argument) {
    const std::size_t equals = argument.find('=');
    if (equals == std::string::npos) return DEFAULT_COMPRESSION_LEVEL;
    const std::string text = argument.substr(equals + 1);
    // At most two digits reach stoi, so it can neither throw nor overflow. Anything else, such as
    // "", "-3" or "100", becomes level 0, which the range check refuses as long as
    // MIN_COMPRESSION_LEVEL is above 0. A leading zero is accepted: "05" is level 5.
    const bool digits = !text.empty() && text.size() <= 2 && text.find_first_not_of("0123456789") == std::string::npos;
    const int level = digits ? std::stoi(text) : 0;
    if (level < MIN_COMPRESSION_LEVEL || level > MAX_COMPRESSION_LEVEL) {
        usage_error("--compress takes a level from " + std::to_string(MIN_COMPRESSION_LEVEL) + " to " +
                    std::to_string(MAX_COMPRESSION_LEVEL) + ", not '" + display_bytes(text) + "'");
    }
    return level;
}

// Returns nullopt when the run ends with --help or --version.
std::optional<options> parse_arguments(const std::vector<std::string>& argv) {
    const int argc = static_cast<int>(argv.size());
    options parsed;
    std::vector<std::string> positional;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Gives the text after "NAME=", or else takes the next argument and advances i, so that
        // the loop does not see that argument again. The next argument is taken whatever it looks
        // like: "--icon --quiet" names a file called --quiet. Call it once per option, because
        // each call in the second form consumes an argument.
        const auto value = [&](const std::string& name) -> std::string {
            const std::string prefix = name + "=";
            if (argument.compare(0, prefix.size(), prefix) == 0) return argument.substr(prefix.size());
            if (i + 1 >= argc) usage_error(name + " needs a value");
            return argv[++i];
        };
        // True for "--icon" and "--icon=FILE" but not for "--icons", so an option whose name
        // begins like another one is not mistaken for it.
        const auto is = [&](const std::string& name) {
            return argument == name || argument.compare(0, name.size() + 1, name + "=") == 0;
        };
        // A lone "-" and an empty argument count as positional, and so does everything after "--",
        // which is how a file whose name starts with a dash can be packed.
        if (options_end || argument.empty() || argument[0] != '-' || argument == "-") {
            positional.push_back(argument);
        } else if (argument == "--") {
            options_end = true;
        } else if (argument == "-h" || argument == "--help") {
            // The run ends here: arguments after this one are not looked at, and a missing output
            // or library is not an error. A mistake earlier on the line has already thrown.
            print_help();
            return std::nullopt;
        } else if (argument == "--version") {
            std::printf("tarven-pack %s\n", TARVEN_VERSION);
            return std::nullopt;
        } else if (argument == "-o" || is("--output")) {
            parsed.output = value(argument == "-o" ? "-o" : "--output");
        } else if (argument.compare(0, 2, "-o") == 0) {
            // The attached form: "-oOUT.exe" gives "OUT.exe". This branch has to stay below the
            // one for a plain "-o", which it would match too, leaving the output empty.
            parsed.output = argument.substr(2);
        } else if (argument == "--payload-only") {
            parsed.payload_only = true;
        } else if (argument == "--no-check-export") {
            parsed.check_export = false;
        } else if (argument == "-q" || argument == "--quiet") {
            parsed.quiet = true;
        } else if (argument == "--console") {
            parsed.kind = launcher_kind::console;
        } else if (argument == "--utf8") {
            parsed.resources.utf8_code_page = true;
        } else if (is("--compress")) {
            // The level comes only from the same argument. In "--compress APP.dll" the next word
            // is the library, so value() must not be used here.
            parsed.compression_level = compression_level(argument);
        } else if (argument == "--cache") {
            // Present but empty marks a cache without a name of its own. As with --compress, the
            // next argument is not taken as the value.
            parsed.cache = std::string();
        } else if (argument.compare(0, 8, "--cache=") == 0) {
            parsed.cache = argument.substr(8);
            // An empty name would be indistinguishable from a plain --cache, so it is refused
            // rather than silently replaced by the default.
            if (parsed.cache->empty()) usage_error("--cache= needs a name");
        } else if (is("--stack-size")) {
            parsed.stack_bytes = parse_stack_size(value("--stack-size"));
        } else if (is("--list")) {
            parsed.listed_launcher = value("--list");
        } else if (is("--launcher-image")) {
            parsed.launcher_image = value("--launcher-image");
        } else if (is("--launcher-lib") || is("--cxx")) {
            // Cut at the '=', the message names the option alone, in both "--cxx PATH" and
            // "--cxx=PATH". Throwing here also means that PATH is not mistaken for an entry.
            usage_error(argument.substr(0, argument.find('=')) +
                        " is no longer needed: the packer writes the executable without a compiler");
        } else if (is("--icon")) {
            parsed.resources.icon = path_from_utf8(value("--icon"));
        } else if (is("--dll-path")) {
            // Repeated directories add up, in search order. Options that hold one value, such as
            // --icon or --output, keep the last one given.
            parsed.dlls.search_directories.emplace_back(path_from_utf8(value("--dll-path")));
        } else if (argument == "--strict") {
            parsed.dlls.strict = true;
        } else if (is("--version-info")) {
            // value() strips only the option's own prefix, so "--version-info=ProductName=X" hands
            // on "ProductName=X", just as the form with a space does.
            add_version_string(parsed.resources, value("--version-info"));
        } else {
            usage_error("unknown option " + display_bytes(argument));
        }
    }
    // Comes before the checks for an output and a library, which a listing has to do without.
    if (parsed.listed_launcher) {
        if (!parsed.output.empty() || !positional.empty()) usage_error("--list takes one launcher and packs nothing");
        return parsed;
    }
    if (parsed.output.empty()) usage_error("no output given: -o OUT.exe");
    if (positional.empty()) usage_error("no application library given");
    if (parsed.cache && parsed.payload_only) usage_error("--cache makes an executable, not a bare payload");
    // The first positional argument is the library and the rest are entries: "-o A.exe app.dll
    // data" gives application app.dll and entries {data}. Their order is kept, since the payload's
    // order follows from it.
    parsed.application = positional.front();
    parsed.entries.assign(positional.begin() + 1, positional.end());
    return parsed;
}

// The cheap checks come first, then the walk over the input files, then compression, and writing
// last. Output goes to a temporary_file that takes the output's name only when it is complete, so
// an exception on the way leaves no half-written file under that name.
void pack(const options& given, const char* argv0) {
    const fs::path output = resolved_output(path_from_utf8(given.output));
    const std::string shown_output = shown(output);
    check_output_kind(output);
    check_version_string_lengths(given.resources.version_strings);
    // Settled before the image is chosen, because a cached launcher uses a different default
    // image. The output path is passed along for the case where no name was given.
    const std::optional<std::string> cache_name =
        given.cache ? std::optional<std::string>(cache_name_for(*given.cache, output, shown_output)) : std::nullopt;
    const bool compressing = given.compression_level.has_value();
    fs::path image;
    // Stays empty for a bare payload only. The dereferences further down rely on the payload_only
    // branch having returned before them.
    std::optional<image_layout> layout;
    if (!given.payload_only) {
        // A given image is used as it is: --console, --cache and --compress then have no say in
        // which file is read. The kind still reaches plan_image as the subsystem.
        image = given.launcher_image ? path_from_utf8(*given.launcher_image)
                                     : default_launcher_directory(argv0) /
                                           (cache_name ? cached_launcher_image_name(given.kind, compressing)
                                                       : launcher_image_name(given.kind, compressing));
        std::error_code error;
        if (!fs::is_regular_file(image, error)) {
            throw pack_error(shown(image) +
                             ": no launcher image here; build the project or give --launcher-image FILE");
        }
        // Read before any input is walked or compressed, so an unusable image is reported without
        // that wait.
        layout = read_image_layout(image, shown(image));
    }
    std::vector<walked_directory> walked;
    // walked receives the directories that were gone through, which check_output_apart_from_inputs
    // needs in order to refuse an output lying inside one of them.
    std::vector<pack_entry> entries = collect_entries(given.application, given.entries, &walked);
    // The library is the first entry at this point. The check has to stay above
    // compressed_entry_order, after which index 0 may be another file.
    if (given.check_export) check_library_exports(entries[0].source, entries[0].display, APPLICATION_ENTRY);
    // given is const, so the flag is set on a copy.
    dll_check dlls = given.dlls;
    dlls.name_added = !given.quiet;
    // May append DLLs found in the search directories to entries. The list of inputs is therefore
    // gathered afterwards: otherwise the output could overwrite a DLL that was just added.
    resolve_missing_dlls(entries, dlls, shown_output);
    std::vector<fs::path> inputs;
    for (const pack_entry& entry : entries) inputs.push_back(entry.source);
    if (given.resources.icon) inputs.push_back(*given.resources.icon);
    check_output_apart_from_inputs(output, inputs, walked);

    std::error_code error;
    // A bare file name has an empty parent path, which is_directory would report as missing; "."
    // stands for the current directory.
    const fs::path directory = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    if (!fs::is_directory(directory, error)) {
        throw pack_error(shown_output + ": cannot be written: its directory does not exist");
    }

    // Standard error that goes to a file or a pipe gets no progress, so logs stay readable without
    // --quiet.
    const bool show_progress = !given.quiet && isatty(STDERR_FILENO);
    std::optional<compressed_payload> compressed;
    if (compressing) {
        // The compressed payload follows this new order, so entries itself is replaced; code below
        // must not count on the order of the command line.
        entries = compressed_entry_order(entries);
        // Runs in full before the size check, because the compressed length is known only from the
        // result.
        compressed = compress_payload(entries, *given.compression_level, show_progress);
    }
    // One writer for all three destinations: the bare payload file, the executable, and the cached
    // form that wraps it. It refers to compressed and entries, so both must stay unchanged until
    // the last write.
    const auto write_entries = [&](byte_sink& sink) {
        if (compressed) {
            compressed->write(sink);
        } else {
            write_payload(sink, entries, show_progress);
        }
    };
    // plan_image lays out the executable for this many bytes, so the sum has to match what the
    // writer below produces, cache record included. A part added to the payload must be counted
    // here as well.
    const std::uint64_t length =
        (compressed ? compressed->size() : payload_bytes(entries)) + (cache_name ? cache_record_bytes() : 0);
    // Only an executable has this limit; a bare payload may be larger. A length of exactly
    // MAX_PAYLOAD_BYTES is accepted.
    if (!given.payload_only && length > MAX_PAYLOAD_BYTES) {
        throw pack_error(shown_output + ": the payload would be " + std::to_string(length) +
                         " bytes, more than the " + std::to_string(MAX_PAYLOAD_BYTES) +
                         " bytes (4 GiB - 16 MiB) that an executable can hold");
    }
    if (given.payload_only) {
        // The cache record plays no part here, since parse_arguments refuses --cache together with
        // --payload-only. If writing throws, unwinding destroys the temporary file object before
        // main reports the error.
        temporary_file payload(output, "");
        write_payload_file(payload.path(), write_entries);
        payload.move_to(output);
        return;
    }
    // Icon and version strings are checked, and the new layout planned, before anything is written.
    image_plan plan = plan_image(*layout,
                                 launcher_resources(given.resources, LAUNCHER_MANIFEST, resource_room_bytes(*layout)),
                                 length, launcher_subsystem(given.kind), shown_output);
    // Changes the headers held in the plan, so it has to come between plan_image, which creates
    // them, and write_image, which writes them out.
    set_stack_reserve(plan, *layout, given.stack_bytes);
    // The payload streams straight into the executable, after the sections that precede it.
    temporary_file executable(output, ".exe", EXECUTABLE_FILE_MODE);
    write_image(plan, image,
                [&](byte_sink& sink) {
                    // The same write_entries produces the files' part in both cases; the cached
                    // form adds its record, for which cache_record_bytes() was counted in length.
                    if (cache_name) {
                        write_cached_payload(sink, *cache_name, write_entries);
                    } else {
                        write_entries(sink);
                    }
                },
                executable.path());
    // The last step, when the file is complete. Anything that can fail belongs above it, as an
    // error after the move would leave an executable behind although the exit status says that
    // packing failed.
    executable.move_to(output);
}

// An unknown value is shown as its number, not refused, so a listing still works: 1 gives
// "subsystem 1".
std::string subsystem_name(std::uint16_t subsystem) {
    if (subsystem == SUBSYSTEM_WINDOWS_GUI) return "GUI";
    if (subsystem == SUBSYSTEM_WINDOWS_CONSOLE) return "console (--console)";
    return "subsystem " + std::to_string(subsystem);
}

// How a launcher was packed, one line each: a mode that packing gains gets its line here.
std::vector<std::pair<std::string, std::string>> packing_lines(const launcher_facts& facts,
                                                               const std::optional<cache_identity>& cache,
                                                               const std::optional<listed_compression>& compression) {
    // One block storing 500 bytes reads "zstd (--compress), 1 block, 500 bytes stored"; two read
    // "2 blocks".
    const std::string compression_text =
        compression ? "zstd (--compress), " + std::to_string(compression->blocks) +
                          (compression->blocks == 1 ? " block, " : " blocks, ") +
                          std::to_string(compression->stored_bytes) + " bytes stored"
                    : std::string("none");
    // The lines are printed in this order. The stack size is judged by its value alone: a launcher
    // packed with --stack-size 8M reads "8M (the default)", because the image does not tell
    // whether the option was given.
    return {
        {"mode", cache_mode_text(cache)},
        {"kind", subsystem_name(facts.subsystem)},
        {"utf8", facts.utf8_code_page ? "yes (--utf8)" : "no"},
        {"stack size", stack_size_text(facts.stack_reserve) +
                           (facts.stack_reserve == DEFAULT_STACK_BYTES ? " (the default)" : " (--stack-size)")},
        {"compression", compression_text},
    };
}

// --list: every entry as its size and name, then how the launcher was packed.
void list_launcher(const std::string& given) {
    const fs::path launcher = path_from_utf8(given);
    // Supplies the payload's offset and length, on which both reads below depend, besides the
    // facts that packing_lines shows.
    const launcher_facts facts = read_launcher_facts(launcher, shown(launcher));
    // A cached launcher's record follows its payload's end marker.
    const std::optional<cache_identity> cache = read_cache_identity(launcher, facts.payload_offset, facts.payload_bytes);
    // The record is counted in facts.payload_bytes but is no part of the entries, so list_payload
    // gets the length without it. With 5000 bytes in all and a record of 100, that would be 4900.
    // The subtraction is unsigned and relies on a record being found only where it fits.
    const std::uint64_t payload_bytes = facts.payload_bytes - (cache ? cache_record_bytes() : 0);
    std::optional<listed_compression> compression;
    // The whole list is read before the first line is printed, so an error in the payload leaves
    // standard output empty.
    const std::vector<listed_entry> entries =
        list_payload(launcher, facts.payload_offset, payload_bytes, shown(launcher), &compression);
    std::uint64_t total = 0;
    for (const listed_entry& entry : entries) {
        // Sizes are aligned to 12 columns; a longer number widens its own line and is not cut. The
        // cast matches %llu on platforms where uint64_t is another type.
        std::printf("%12llu  %s\n", static_cast<unsigned long long>(entry.size), display_name(entry.name).c_str());
        total += entry.size;
    }
    // The total is the sum of the entries' sizes, which for a compressed launcher differs from the
    // stored bytes named in the compression line.
    std::printf("%zu %s, %llu bytes\n", entries.size(), entries.size() == 1 ? "entry" : "entries",
                static_cast<unsigned long long>(total));
    for (const auto& [label, value] : packing_lines(facts, cache, compression)) {
        std::printf("%s: %s\n", label.c_str(), value.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    init_name_folding();
    use_binary_standard_streams();
#ifdef _WIN32
    // Windows' C runtime upper-cases only ASCII in the "C" locale that is left there; in a
    // named one it maps the whole of Unicode, as names are compared on Windows.
    std::setlocale(LC_CTYPE, "English_United States.1252");
#endif
    // Has to precede pack, which creates the temporary files: a signal that ends the process runs
    // no destructors, so unwinding alone would not remove them.
    remove_temporary_files_on_signals();
    // Everything that can throw an error for the user runs inside. With no handler at all the
    // program would be terminated, possibly without unwinding, and temporary files could stay
    // behind.
    try {
        // No value means that the help or the version has been printed, which counts as success:
        // neither branch runs and the exit status is 0.
        const std::optional<options> given = parse_arguments(utf8_arguments(argc, argv));
        if (given && given->listed_launcher) {
            list_launcher(*given->listed_launcher);
        } else if (given) {
            // argv[0] only helps to find the default launcher images. A process can be started
            // with no arguments at all, and then null is passed.
            pack(*given, argc > 0 ? argv[0] : nullptr);
        }
        return EXIT_SUCCESS;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "tarven-pack: %s\n", naming_the_output(failure.what()).c_str());
    } catch (...) {
        std::fprintf(stderr, "tarven-pack: failed\n");  // still unwound, so no temporary file is left
    }
    // Reached only from the two handlers, since the try block returns on success.
    return EXIT_FAILED;
}
