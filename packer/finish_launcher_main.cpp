// tarven-finish-launcher LAUNCHER.exe: for launchers that the build links itself (tests and
// benchmarks) with their payload inside, the packer's image step alone, in place: the
// manifest goes into the resource section and the payload onto its place in the file, so that
// they start as packed launchers do.
#include "packer/files/pack_error.h"
#include "packer/image/launcher_image.h"
#include "packer/image/launcher_kinds.h"
#include "packer/image/resources.h"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarven-finish-launcher LAUNCHER.exe\n");
        return 2;
    }
    const std::filesystem::path launcher = argv[1];
    std::filesystem::path finished = launcher;
    finished += ".finished";
    try {
        const image_layout layout = read_image_layout(launcher, argv[1]);
        const image_plan plan = plan_image(layout, launcher_resources({}, LAUNCHER_MANIFEST),
                                           layout.payload_content_bytes, layout.subsystem, argv[1]);
        const std::uint64_t content_offset = layout.sections.back().raw_offset + 8;
        write_image(plan, launcher,
                    [&](byte_sink& sink) { copy_file_part(launcher, content_offset, layout.payload_content_bytes, sink); },
                    finished);
        // The linker made the file executable; the finished one keeps its mode.
        std::filesystem::permissions(finished, std::filesystem::status(launcher).permissions());
        std::filesystem::rename(finished, launcher);
        return 0;
    } catch (const pack_error& failure) {
        std::fprintf(stderr, "tarven-finish-launcher: %s\n", failure.what());
    } catch (const std::filesystem::filesystem_error& failure) {
        std::fprintf(stderr, "tarven-finish-launcher: %s\n", failure.what());
    }
    std::error_code ignored;
    std::filesystem::remove(finished, ignored);
    return 2;
}
