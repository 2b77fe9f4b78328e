// Launchers of a C++ application built without -static, run as real processes: with the
// toolchain's runtime DLLs that the packer took from --dll-path, and without them.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "harness/process.h"
#include "harness/scratch_directory.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD FATAL_EXIT_CODE = 2;
constexpr DWORD APPLICATION_EXIT_CODE = 7;
constexpr DWORD ERROR_MODULE_NOT_FOUND_CODE = 126;

class runtime_dlls : public ::testing::Test {
protected:

    process_result run(const std::wstring& launcher) const {
        process_options options;
        options.environment = temp_environment(temp_directory.wstring());
        return run_launcher_process(test_binary(launcher), {L"one"}, options);
    }

    bool temp_is_empty() const { return fs::is_empty(temp_directory); }

    scratch_directory scratch;
    const fs::path& temp_directory = scratch.path();
};

TEST_F(runtime_dlls, bundled_from_the_dll_path_let_the_application_start) {
    const process_result result = run(L"runtime_dlls_bundled.exe");
    EXPECT_EQ(result.exit_code, APPLICATION_EXIT_CODE) << result.out << result.err;
    EXPECT_EQ(result.out, "runtime=ok with 2 arguments\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(temp_is_empty());
}

// What the packer's warning is for: the load fails and the launcher names no module.
TEST_F(runtime_dlls, left_out_the_application_cannot_load) {
    const process_result result = run(L"runtime_dlls_missing.exe");
    EXPECT_EQ(result.exit_code, FATAL_EXIT_CODE);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error, load DLL. ([Error " + std::to_string(ERROR_MODULE_NOT_FOUND_CODE) + "] " +
                              system_text(ERROR_MODULE_NOT_FOUND_CODE) + ")\n");
    EXPECT_TRUE(temp_is_empty());
}

}  // namespace
