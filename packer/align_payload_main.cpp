// tarven-align-payload LAUNCHER.exe: the packer's last step for launchers that the build links
// itself (tests and benchmarks), so that they start as packed launchers do. In place.
#include "pack_error.h"
#include "payload_section.h"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarven-align-payload LAUNCHER.exe\n");
        return 2;
    }
    const std::filesystem::path launcher = argv[1];
    std::filesystem::path aligned = launcher;
    aligned += ".aligned";
    try {
        if (lay_out_payload_section(launcher, aligned)) std::filesystem::rename(aligned, launcher);
        return 0;
    } catch (const pack_error& failure) {
        std::fprintf(stderr, "tarven-align-payload: %s\n", failure.what());
    } catch (const std::filesystem::filesystem_error& failure) {
        std::fprintf(stderr, "tarven-align-payload: %s\n", failure.what());
    }
    std::error_code ignored;
    std::filesystem::remove(aligned, ignored);
    return 2;
}
