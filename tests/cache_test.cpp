// Cached runs: launchers packed with --cache, run as real processes with LOCALAPPDATA in a
// scratch directory, and what they leave in Tarven\NAME: one build directory, written once,
// checked at each start, and nothing else once every start has ended.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/process.h"
#include "harness/scratch_directory.h"
#include "harness/wine_host.h"

namespace fs = std::filesystem;

namespace {

// The tests expect this code when a start fails before the application runs. The application
// itself ends with 0 or 7 in these tests, so the two can't be mixed up.
constexpr DWORD FATAL_EXIT_CODE = 2;
constexpr size_t BUILD_NAME_CHARS = 32;
// Compared byte for byte with the copies in launch_apps, and both lie at the top of the build
// directory.
const wchar_t* const BUILD_LIBRARIES[] = {L"launch_app.dll", L"launch_dependency.dll"};

// A cache root of the test's own: LOCALAPPDATA for the launchers, TMP and TEMP beside it.
struct cache_root {
    // Must stay the first member: members are initialised in the order of their declaration, and
    // the two paths below are made from it.
    scratch_directory scratch;
    fs::path local_app_data = scratch / L"Local";
    fs::path temp = scratch / L"Temp";
    // Makes the two roots but not Tarven\NAME below them, so a launcher's first start finds no
    // cache and has to create it.
    cache_root() {
        fs::create_directories(local_app_data);
        fs::create_directories(temp);
    }
    // The launchers of the first, second and compressed builds are looked up under the default
    // name; cache_bulky has its own. As the first two share a directory, a start of the second
    // build can find and remove the first one.
    fs::path name_directory(const std::wstring& name = L"cache_app") const {
        return local_app_data / L"Tarven" / name;
    }
    // LOCALAPPDATA is set after the temporary directories, so it replaces any value that the map
    // already had for it.
    process_options options() const {
        process_options result;
        result.environment = temp_environment(temp.wstring());
        result.environment[L"LOCALAPPDATA"] = local_app_data.wstring();
        return result;
    }
};

// Runs the launcher to its end. Tests that must act while a launcher still runs call start_process
// with the same options instead.
process_result run_cached(const cache_root& root, const std::wstring& launcher, std::vector<std::wstring> arguments) {
    return run_process(test_binary(launcher), arguments, root.options());
}

// A finished build is named with exactly 32 lowercase hexadecimal digits. Any other name, even one
// with an uppercase digit, is not a build; the test of the killed start recognises an unfinished
// one by that.
bool is_build_name(const std::wstring& name) {
    return name.size() == BUILD_NAME_CHARS &&
           std::all_of(name.begin(), name.end(), [](wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'); });
}

// Puts one space between names and gives "" for none, so a test can compare a whole listing with
// one string, such as "keep.txt".
std::string joined(const std::vector<std::wstring>& names) {
    std::string text;
    for (const std::wstring& name : names) text += (text.empty() ? "" : " ") + narrow_utf8(name);
    return text;
}

// The one build directory that NAME holds, failing the test when it holds anything else.
fs::path only_build(const cache_root& root) {
    const std::vector<std::wstring> names = directory_entries(root.name_directory().wstring());
    EXPECT_EQ(names.size(), 1u) << joined(names);
    // Returns an empty path after a failure, as a function with a result can't use the ASSERT
    // macros. Callers must stop on an empty path, or the paths they append to it would be relative
    // to the current directory.
    if (names.size() != 1 || !is_build_name(names[0])) {
        ADD_FAILURE() << "not one build directory: " << joined(names);
        return {};
    }
    return root.name_directory() / names[0];
}

// Every file below the directory with its size and last write time.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> files_below(const fs::path& directory) {
    std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        const std::string name = narrow_utf8(entry.path().lexically_relative(directory).wstring());
        // Directories count as entries too, with size 0 and their own write time. The directory
        // given is not itself in the map.
        files[name] = {entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time()};
    }
    return files;
}

// Read in binary, so that line ends and zero bytes arrive unchanged. A file that can't be opened
// gives an empty string and no error.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A run of the application that went whole: its exit code, and its library from the build.
void expect_whole_run(const process_result& result, const fs::path& build, DWORD exit_code = 0) {
    EXPECT_EQ(result.exit_code, exit_code) << result.out << result.err;
    const auto report = report_of(result.out);
    // Counted before it is read, since at() throws for a missing key and would hide the output
    // that explains the failure.
    EXPECT_EQ(report.count("library_path"), 1u) << result.out;
    // A first start passes an empty build, because the directory's name is known only after that
    // start has made it; the path comparison is then skipped.
    if (!build.empty() && report.count("library_path") == 1) {
        EXPECT_EQ(report.at("library_path"), narrow_utf8((build / L"launch_app.dll").wstring()));
    }
    // Its libraries came from the payload, not from a planted copy elsewhere.
    if (report.count("dependency") == 1) {
        EXPECT_EQ(report.at("dependency"), "payload");
    }
}

// The libraries in the build hold what was packed.
void expect_library_files(const fs::path& build) {
    for (const wchar_t* name : BUILD_LIBRARIES) {
        EXPECT_EQ(file_text(build / name), file_text(fs::path(test_binary_directory()) / L"launch_apps" / name))
            << narrow_utf8(name);
    }
}

}  // namespace

TEST(cache, first_start_extracts_and_runs_in_process_and_second_start_writes_nothing) {
    const cache_root root;
    // A code other than 0 shows that the application's own result reaches the caller through the
    // launcher.
    const process_result first = run_cached(root, L"cache_first_build.exe", {L"exit", L"7"});
    const fs::path build = only_build(root);
    ASSERT_FALSE(build.empty());
    expect_whole_run(first, build, 7);
    const auto report = report_of(first.out);
    // No child: the application's process is the launcher's own.
    EXPECT_EQ(report.at("pid"), std::to_string(first.process_id));
    EXPECT_EQ(report.at("TARVEN_ONEFILE_PARENT"), "(unset)");
    expect_library_files(build);
    const auto written = files_below(build);
    EXPECT_EQ(written.size(), 5u);  // three files and the directories data and data\notes

    const process_result second = run_cached(root, L"cache_first_build.exe", {L"exit", L"0"});
    expect_whole_run(second, build);
    // Compares names, sizes and write times, so a file written again with the same bytes still
    // counts as a change.
    EXPECT_EQ(files_below(build), written) << "the second start wrote to the build";
    EXPECT_EQ(only_build(root), build);
}

TEST(cache, a_removed_and_a_truncated_file_are_written_again) {
    const cache_root root;
    expect_whole_run(run_cached(root, L"cache_first_build.exe", {L"exit", L"0"}), {});
    const fs::path build = only_build(root);
    ASSERT_FALSE(build.empty());
    // Both texts are read before the damage below, as what the repaired files must equal.
    const std::string readme = file_text(build / L"data" / L"notes" / L"readme.txt");
    const std::string dependency = file_text(build / L"launch_dependency.dll");
    fs::remove(build / L"data" / L"notes" / L"readme.txt");
    fs::resize_file(build / L"launch_dependency.dll", 100);
    // The third file stays intact; its write time shows afterwards that the repair wrote the
    // damaged files alone.
    const auto untouched = fs::last_write_time(build / L"launch_app.dll");

    expect_whole_run(run_cached(root, L"cache_first_build.exe", {L"exit", L"0"}), build);
    EXPECT_EQ(file_text(build / L"data" / L"notes" / L"readme.txt"), readme);
    EXPECT_EQ(file_text(build / L"launch_dependency.dll"), dependency);
    EXPECT_EQ(fs::last_write_time(build / L"launch_app.dll"), untouched);
    EXPECT_EQ(files_below(build).size(), 5u) << "a replacement's own name was left";
    EXPECT_EQ(only_build(root), build);
}

TEST(cache, ten_first_starts_at_once_all_run_and_leave_one_build) {
    const cache_root root;
    std::vector<process_result> results(10);
    // One thread for each start, so that all ten can overlap. Each call writes its own element of
    // a vector sized beforehand, so no lock is needed.
    run_in_parallel(results.size(), static_cast<unsigned>(results.size()), [&](size_t index) {
        results[index] = run_cached(root, L"cache_first_build.exe", {L"exit", L"0"});
    });
    const fs::path build = only_build(root);
    ASSERT_FALSE(build.empty());
    // Whichever start made the build, each one must report its library from that same directory.
    for (const process_result& result : results) expect_whole_run(result, build);
    expect_library_files(build);
    EXPECT_EQ(files_below(build).size(), 5u);
}

TEST(cache, a_new_build_gets_its_own_directory_and_the_old_one_goes_once_unused) {
    const cache_root root;
    expect_whole_run(run_cached(root, L"cache_first_build.exe", {L"exit", L"0"}), {});
    const fs::path first_build = only_build(root);
    ASSERT_FALSE(first_build.empty());

    // The first build runs on: it holds its directory, so the new build's start spares it.
    running_process running = start_process(test_binary(L"cache_first_build.exe"), {L"sleep", L"4000"}, root.options());
    // Held once an open for deletion fails.
    bool held = false;
    // Waits up to 1200 times 50 ms, one minute. start_process does not wait for the launcher to
    // take hold of its build, and a second build started too early could remove the first.
    for (int waited = 0; waited < 1200 && !held; ++waited) {
        // Asks for DELETE access, which fails while another handle to the directory does not share
        // deletion. Windows opens a directory this way only with FILE_FLAG_BACKUP_SEMANTICS.
        HANDLE claim = CreateFileW(first_build.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        held = claim == INVALID_HANDLE_VALUE;
        if (!held) {
            // The probe is closed before the pause, so that it doesn't stand in the way of the
            // launcher's own open.
            CloseHandle(claim);
            Sleep(50);
        }
    }
    ASSERT_TRUE(held) << "the running start never held its build: " << running.error_output();
    const process_result beside = run_cached(root, L"cache_second_build.exe", {L"exit", L"0"});
    EXPECT_EQ(beside.exit_code, 0u) << beside.out << beside.err;
    std::vector<std::wstring> names = directory_entries(root.name_directory().wstring());
    // The build in use and the new one beside it.
    EXPECT_EQ(names.size(), 2u) << joined(names);
    EXPECT_TRUE(fs::exists(first_build)) << "a build in use was removed";
    // The sleep was given no code, so the application returns 0; its end also releases the first
    // build.
    EXPECT_EQ(running.wait(60000), 0u) << running.error_output();

    // The second build already exists, so this start shows that an old build is removed even when
    // nothing has to be extracted.
    const process_result after = run_cached(root, L"cache_second_build.exe", {L"exit", L"0"});
    const fs::path second_build = only_build(root);
    ASSERT_FALSE(second_build.empty());
    expect_whole_run(after, second_build);
    EXPECT_NE(second_build, first_build);
    EXPECT_TRUE(fs::exists(second_build / L"data" / L"second.txt"));
}

TEST(cache, a_first_start_killed_half_way_leaves_nothing_the_next_start_takes_for_whole) {
    const cache_root root;
    bool killed_half_way = false;
    for (int attempt = 0; attempt < 5 && !killed_half_way; ++attempt) {
        running_process first = start_process(test_binary(L"cache_bulky.exe"), {L"exit", L"0"}, root.options());
        const fs::path names_directory = root.name_directory(L"cache_bulky");
        std::vector<std::wstring> seen;
        for (int waited = 0; waited < 6000; ++waited) {
            seen = directory_entries(names_directory.wstring());
            if (!seen.empty()) break;
            Sleep(5);
        }
        ASSERT_FALSE(seen.empty()) << "no sibling appeared: " << first.error_output();
        TerminateProcess(first.process, 1);
        first.wait(60000);
        killed_half_way = seen.size() == 1 && !is_build_name(seen[0]) &&
                          directory_entries(names_directory.wstring()) == seen;
        if (!killed_half_way) {
            std::printf("attempt %d: the first start was not caught half way (%s), once more\n", attempt,
                        joined(seen).c_str());
            remove_tree(names_directory.wstring());
        }
    }
    ASSERT_TRUE(killed_half_way);

    const process_result next = run_cached(root, L"cache_bulky.exe", {L"exit", L"0"});
    EXPECT_EQ(next.exit_code, 0u) << next.out << next.err;
    const std::vector<std::wstring> names = directory_entries(root.name_directory(L"cache_bulky").wstring());
    ASSERT_EQ(names.size(), 1u) << joined(names);
    ASSERT_TRUE(is_build_name(names[0])) << joined(names);
    const fs::path build = root.name_directory(L"cache_bulky") / names[0];
    EXPECT_EQ(fs::file_size(build / L"bulk" / L"large.bin"), 41943040u);
    EXPECT_EQ(directory_entries((build / L"bulk" / L"many").wstring()).size(), 1000u);
}

TEST(cache, a_link_planted_in_the_cache_is_never_followed) {
    const cache_root root;
    const fs::path outside = root.scratch / L"outside";
    fs::create_directories(outside);
    std::ofstream(outside / L"keep.txt") << "kept";
    expect_whole_run(run_cached(root, L"cache_first_build.exe", {L"exit", L"0"}), {});
    const fs::path build = only_build(root);
    ASSERT_FALSE(build.empty());

    // In place of a file of the payload, with another size: replaced, its target untouched.
    const fs::path readme = build / L"data" / L"notes" / L"readme.txt";
    const std::string readme_text = file_text(readme);
    fs::remove(readme);
    ASSERT_TRUE(make_host_symlink((outside / L"keep.txt").wstring(), readme.wstring()));
    expect_whole_run(run_cached(root, L"cache_first_build.exe", {L"exit", L"0"}), build);
    EXPECT_EQ(file_text(readme), readme_text);
    EXPECT_EQ(file_text(outside / L"keep.txt"), "kept");

    // In place of a directory the payload needs: the start refuses rather than write through it.
    fs::rename(build / L"data", root.scratch / L"data_aside");
    ASSERT_TRUE(make_host_symlink(outside.wstring(), (build / L"data").wstring()));
    const process_result refused = run_cached(root, L"cache_first_build.exe", {L"exit", L"0"});
    EXPECT_EQ(refused.exit_code, FATAL_EXIT_CODE) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("the cache holds something else at"), std::string::npos) << refused.err;
    // One line end, so the error is a single line.
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    // The application reports its arguments before anything else, so empty output means that it
    // never ran.
    EXPECT_EQ(refused.out, "");

    // Left in the old build when a new one removes it, a link to a directory and one to a file
    // go, or stay, as themselves.
    ASSERT_TRUE(make_host_symlink((outside / L"keep.txt").wstring(), (build / L"planted.txt").wstring()));
    const process_result second = run_cached(root, L"cache_second_build.exe", {L"exit", L"0"});
    EXPECT_EQ(second.exit_code, 0u) << second.out << second.err;
    // Removal through the directory link would have deleted keep.txt, and extraction through it
    // would have added entries.
    EXPECT_EQ(joined(directory_entries(outside.wstring())), "keep.txt");
    EXPECT_EQ(file_text(outside / L"keep.txt"), "kept");
    // The second start may have removed the links or left them, so both are taken away here in
    // either case.
    remove_host_symlink((build / L"data").wstring());
    remove_host_symlink((build / L"planted.txt").wstring());
}

TEST(cache, errors_end_with_one_line_and_leave_nothing_half_made) {
    // Each row spoils the cache's place in one way and names the launcher to run and a part of its
    // error text.
    struct error_case {
        const char* name;
        bool root_is_a_file;
        bool on_small_volume;
        const wchar_t* launcher;
        const char* message;
    };
    const error_case cases[] = {
        {"cache_path_not_creatable", true, false, L"cache_first_build.exe", "couldn't create the cache directory"},
        {"disk_full", false, true, L"cache_bulky.exe", "Error, "},
    };
    for (const error_case& row : cases) {
        SCOPED_TRACE(row.name);
        cache_root root;
        // Declared after root, so it is destroyed first, while the directory it is mounted on
        // still exists.
        std::optional<small_volume> volume;
        if (row.on_small_volume) {
            // 4 MiB can't hold the 40 MiB file in the bulky payload, so extraction must run out of
            // space.
            volume.emplace(root.local_app_data.wstring(), L"size=4m");
            if (!volume->mounted()) {
                std::printf("%s: not run, this host lets no tmpfs be mounted\n", row.name);
                continue;
            }
        }
        if (row.root_is_a_file) {
            // Works because the directory is still empty; fs::remove does not delete a filled one.
            fs::remove(root.local_app_data);
            // The unnamed stream closes at the end of this statement, so the file is complete
            // before the launcher starts.
            std::ofstream(root.local_app_data) << "a file where the cache would go";
        }
        const process_result failed = run_process(test_binary(row.launcher), {L"exit", L"0"}, root.options());
        EXPECT_EQ(failed.exit_code, FATAL_EXIT_CODE) << failed.out << failed.err;
        EXPECT_EQ(failed.out, "");  // the application never ran
        EXPECT_NE(failed.err.find(row.message), std::string::npos) << failed.err;
        EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
        if (row.on_small_volume) {
            // The unfinished build must be gone after the failure, whatever name it had.
            EXPECT_EQ(joined(directory_entries(root.name_directory(L"cache_bulky").wstring())), "");
        }
    }
}

TEST(cache, a_compressed_build_is_decoded_once_and_a_file_is_repaired_from_its_blocks) {
    const cache_root root;
    expect_whole_run(run_cached(root, L"cache_compressed.exe", {L"exit", L"7"}), {}, 7);
    const fs::path build = only_build(root);
    ASSERT_FALSE(build.empty());
    expect_library_files(build);
    // The reference comes from the tree of unpacked files, not from the cache, so a decoding error
    // can't hide in both.
    const std::string noise = file_text(fs::path(test_binary(L"compressed_tree")) / L"large" / L"noise.bin");
    ASSERT_GT(noise.size(), 16u * 1024 * 1024) << "the file should span two blocks";
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both texts of more than 16 MiB on a
    // failure.
    EXPECT_TRUE(file_text(build / L"large" / L"noise.bin") == noise);
    const std::string readme = file_text(build / L"data" / L"notes" / L"readme.txt");
    // One file is cut short and another removed, so the repair has to handle a wrong size and a
    // missing file in the same start.
    fs::resize_file(build / L"large" / L"noise.bin", 100);
    fs::remove(build / L"data" / L"notes" / L"readme.txt");

    expect_whole_run(run_cached(root, L"cache_compressed.exe", {L"exit", L"0"}), build);
    EXPECT_TRUE(file_text(build / L"large" / L"noise.bin") == noise);
    EXPECT_EQ(file_text(build / L"data" / L"notes" / L"readme.txt"), readme);
    EXPECT_EQ(only_build(root), build);
}

// A block that does not decode ends the first start with the damage message and takes its
// unfinished build away: nothing under the cache's name that a later start could take for whole.
TEST(cache, a_damaged_compressed_build_leaves_nothing_in_the_cache) {
    const cache_root root;
    std::string image = file_text(test_binary(L"cache_compressed.exe"));
    // XOR with a value other than zero always changes the byte, and the image keeps its length.
    image[image.size() / 2] ^= 0x5a;  // inside the frames of the file that spans two blocks
    const fs::path damaged = root.scratch / L"damaged.exe";
    {
        // The inner block closes the stream before the start; until then the last bytes could
        // still be in its buffer.
        std::ofstream out(damaged, std::ios::binary);
        out.write(image.data(), static_cast<std::streamsize>(image.size()));
    }
    const process_result result = run_process(damaged.wstring(), {L"exit", L"7"}, root.options());
    EXPECT_EQ(result.exit_code, FATAL_EXIT_CODE) << result.out << result.err;
    // This message is expected on standard output, unlike the cache errors above, and is compared
    // whole with its line end.
    EXPECT_EQ(result.out, "Error, attached data is damaged.\n");
    // Cleaning up may leave an empty name directory or none at all; both count as nothing left.
    const std::vector<std::wstring> left =
        fs::exists(root.name_directory()) ? directory_entries(root.name_directory().wstring()) : std::vector<std::wstring>{};
    EXPECT_TRUE(left.empty()) << joined(left);
}
