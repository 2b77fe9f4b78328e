// The kinds of launcher that tarven-pack makes, run as real processes under the platform: the
// subsystem field of each, and the UTF-8 active code page that the manifest option asks for,
// seen by the application through GetACP and the C runtime's narrow fopen.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "harness/process.h"
#include "harness/scratch_directory.h"

namespace fs = std::filesystem;

namespace {

constexpr WORD SUBSYSTEM_WINDOWS_GUI = 2;
constexpr WORD SUBSYSTEM_WINDOWS_CONSOLE = 3;

// The subsystem field of the PE32+ image at path, read from its optional header.
WORD subsystem_of(const std::wstring& path) {
    std::ifstream in(fs::path(path), std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto le = [&](std::size_t at, int width) {
        std::uint32_t value = 0;
        for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(image[at + i]);
        return value;
    };
    if (image.size() < 0x40) return 0;
    const std::size_t optional_header = le(0x3C, 4) + 24;
    if (image.size() < optional_header + 70) return 0;
    return static_cast<WORD>(le(optional_header + 68, 2));
}

struct kind_case {
    const char* name;
    const wchar_t* launcher;
    WORD subsystem;
    const char* output;  // what the application reports, its standard output in text mode
};

const kind_case kind_cases[] = {
    {"gui", L"kind_gui.exe", SUBSYSTEM_WINDOWS_GUI, "ACP 1252 OEMCP 437 narrow open no\r\n"},
    {"console", L"kind_console.exe", SUBSYSTEM_WINDOWS_CONSOLE, "ACP 1252 OEMCP 437 narrow open no\r\n"},
    {"gui_utf8", L"kind_gui_utf8.exe", SUBSYSTEM_WINDOWS_GUI, "ACP 65001 OEMCP 65001 narrow open yes\r\n"},
    {"console_utf8", L"kind_console_utf8.exe", SUBSYSTEM_WINDOWS_CONSOLE, "ACP 65001 OEMCP 65001 narrow open yes\r\n"},
};

// A temp directory of the test's own, so that what a launcher leaves behind is seen exactly.
class launcher_kind : public ::testing::Test {
protected:
    scratch_directory scratch;
    const fs::path& temp_directory = scratch.path();
};

// Both kinds start, run the application and pass its exit code and output on; the UTF-8
// launchers run it with 65001 as the ANSI and OEM code page, so that a UTF-8 name opens.
TEST_F(launcher_kind, rows_have_their_subsystem_and_code_page) {
    for (const kind_case& row : kind_cases) {
        SCOPED_TRACE(row.name);
        const std::wstring launcher = test_binary(row.launcher);
        EXPECT_EQ(subsystem_of(launcher), row.subsystem);
        process_options options;
        options.environment = temp_environment(temp_directory.wstring());
        const process_result result = run_launcher_process(launcher, {}, options);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
        EXPECT_EQ(result.out, row.output);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(fs::is_empty(temp_directory)) << "the run's directory is removed";
    }
}

}  // namespace
