// Writes the fuzzers' seed inputs: the crafted files of the packer's refusal rows' builder,
// one directory per fuzzer; and copies of real files given as FUZZER=FILE (the launcher images,
// the test DLLs, an icon). Usage: write_seeds DIRECTORY [FUZZER=FILE ...]
#include "tests/host/pe_builder.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace pe_builder;

namespace {

// Makes the fuzzer's directory on the way and replaces an older seed, so the program can run again
// over the same root.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const fs::path root = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string given = argv[i];
        // Splits at the first equals sign, so the file's path may contain others. An argument
        // without one ends the program with 2, after earlier copies have been made.
        const std::size_t equals = given.find('=');
        if (equals == std::string::npos) return 2;
        const fs::path file = given.substr(equals + 1);
        fs::create_directories(root / given.substr(0, equals));
        // Only the file's own name is kept, so of two files with the same name for one fuzzer the
        // later replaces the earlier.
        fs::copy_file(file, root / given.substr(0, equals) / file.filename(), fs::copy_options::overwrite_existing);
    }
    write(root / "image_layout" / "launcher.image", build(launcher_image("content")));
    image with_resources = launcher_image();
    // Goes in as the second section, which needs the built image to have at least one already.
    with_resources.sections.insert(with_resources.sections.begin() + 1, section{".rsrc", 0x2000, std::string(64, 'r')});
    write(root / "image_layout" / "with_resources.image", build(with_resources));
    image three = launcher_image();
    three.sections.insert(three.sections.begin() + 1, section{".data", 0x2000, std::string(64, 'd')});
    write(root / "image_layout" / "three_sections.image", build(three));

    write(root / "library_check" / "exports.dll", build(export_dll(3, {"run_code"})));
    write(root / "library_check" / "no_run_code.dll", build(export_dll(5, {"other"}, 12)));
    write(root / "library_check" / "imports.dll", build(import_dll(3)));
    image delayed = import_dll(2, "late.dll");
    // In a PE file directory 1 is the import table and 13 the delay-load one. Both now point at
    // the same bytes, so the delay-load reader has a table to follow.
    delayed.directories[13] = delayed.directories[1];
    write(root / "library_check" / "delay_imports.dll", build(delayed));

    write(root / "icon_reader" / "one.ico", icon(1));
    write(root / "icon_reader" / "three.ico", icon(3));
    write(root / "icon_reader" / "shared.ico", icon(4, true));
    return 0;
}
