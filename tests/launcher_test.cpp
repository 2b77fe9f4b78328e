// The launcher's role detection: the probe, started with chosen per-run variables, tells
// whether it takes the parent's role or the child's.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <optional>
#include <string>

#include "harness/process.h"
#include "harness/scratch_directory.h"

namespace {

std::wstring probe() { return test_binary(L"launcher_probe.exe"); }

// The three variables besides the parent's id get fixed stale values, so the probe's report shows
// whether detection cleared them (parent) or kept them (child).
process_options with_stale_run(std::optional<std::wstring> parent) {
    process_options options;
    options.environment[L"TARVEN_ONEFILE_PARENT"] = parent;
    options.environment[L"TARVEN_ONEFILE_START"] = L"133456789012345678";
    options.environment[L"TARVEN_ONEFILE_TIME_US"] = L"123456";
    options.environment[L"TARVEN_ONEFILE_RANDOM"] = L"staleRANDOM";
    return options;
}

// The probe prints its variables after detection, so a parent must have replaced whatever id it
// was given with its own pid.
void expect_parent(const process_result& result, const char* row) {
    auto values = report_of(result.out);
    EXPECT_EQ(result.exit_code, 0u) << row;
    EXPECT_EQ(values["role"], "parent") << row;
    EXPECT_EQ(values["TARVEN_ONEFILE_PARENT"], values["pid"]) << row;
    // The probe prints "(null)" for a variable that is not set; one merely emptied would print as
    // nothing and fail here.
    EXPECT_EQ(values["TARVEN_ONEFILE_START"], "(null)") << row;
    EXPECT_EQ(values["TARVEN_ONEFILE_TIME_US"], "(null)") << row;
    EXPECT_EQ(values["TARVEN_ONEFILE_RANDOM"], "(null)") << row;
    EXPECT_EQ(result.err, "") << row;
}

TEST(role_detection, anything_but_a_live_process_of_this_executable_makes_a_parent) {
    // Kept in scope until the rows have run: the open handle keeps the ended process's id from
    // being given to another process.
    running_process ended = start_process(probe(), {L"sleep", L"0"});
    ASSERT_EQ(ended.wait(), 0u);
    const std::wstring dead_id = std::to_wstring(ended.id);
    // The test program is alive but runs another image, so this row fails if detection checks only
    // that the id is live.
    const std::wstring other_executable = std::to_wstring(GetCurrentProcessId());
    struct parent_case {
        const char* name;
        std::optional<std::wstring> value;
    };
    // 2147483648 is 2^31, one more than a signed 32-bit integer holds; the twenty nines exceed 64
    // bits as well.
    const parent_case parent_cases[] = {
        {"absent", std::nullopt},
        {"empty", L""},
        {"trailing_text", L"12x"},
        {"hexadecimal", L"0x1A"},
        {"beyond_32_bits", L"2147483648"},
        {"far_beyond_32_bits", L"99999999999999999999"},
        {"dead_process", dead_id},
        {"other_executable", other_executable},
    };
    for (const parent_case& row : parent_cases) {
        expect_parent(run_process(probe(), {L"role"}, with_stale_run(row.value)), row.name);
    }
}

// The parent's id must come back exactly as given, so a leading space or plus has to survive
// detection.
void expect_child(const std::wstring& role_program, const std::wstring& parent_text, const char* row) {
    process_result result = run_process(role_program, {L"role"}, with_stale_run(parent_text));
    auto values = report_of(result.out);
    EXPECT_EQ(values["role"], "child") << row << "\n" << result.out;
    // A child keeps what its parent published.
    EXPECT_EQ(values["TARVEN_ONEFILE_PARENT"], narrow_utf8(parent_text)) << row;
    EXPECT_EQ(values["TARVEN_ONEFILE_RANDOM"], "staleRANDOM") << row;
}

TEST(role_detection, a_live_process_of_this_executable_makes_a_child) {
    // The sleeper has to stay alive through all three probes, since a dead id would make each of
    // them a parent.
    running_process parent = start_process(probe(), {L"sleep", L"60000"});
    const std::wstring id = std::to_wstring(parent.id);
    expect_child(probe(), id, "same_path");
    expect_child(probe(), L" " + id, "leading_space");
    expect_child(probe(), L"+" + id, "leading_plus");
}

TEST(role_detection, other_forms_of_the_path_name_the_same_executable) {
    const long_named_copy copy(L"launcher_probe.exe");
    const std::wstring path = copy.path;
    const std::wstring directory = copy.directory.path();
    // The prefix changes the path's text but not the file it names, so a plain comparison of the
    // two strings would miss the match.
    running_process extended = start_process(LR"(\\?\)" + path, {L"sleep", L"60000"});
    expect_child(path, std::to_wstring(extended.id), "extended_prefix");
    // Only the directory takes its short form; the file name is spelled out and must match the one
    // in copy.path.
    running_process short_named = start_process(short_form(directory) + L"\\probe copy.exe", {L"sleep", L"60000"});
    expect_child(path, std::to_wstring(short_named.id), "short_directory");
    // The same program in another place is another executable.
    running_process original = start_process(probe(), {L"sleep", L"60000"});
    // The copy is the probe here and the original is the live process: equal contents at a
    // different path must not count as a match.
    expect_parent(run_process(path, {L"role"}, with_stale_run(std::to_wstring(original.id))), "copy_elsewhere");
}

}  // namespace
