// tarven-pack --cache run as a real process: the record after the payload that names the cache
// and the build, the build being the SHA-256 of the payload bytes, the cache names refused, and
// what --list shows of a cached launcher.
#include "cache/cache_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string quoted(const std::string& text) {
    std::string result = "'";
    for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

class cached_pack : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarven-cached-pack-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scratch = pattern;
        library = fs::path(TARVEN_TEST_FIXTURES) / "app_library.dll";
        std::ofstream(scratch / "data.txt") << "some data";
    }
    void TearDown() override { fs::remove_all(scratch); }

    // Runs the packer with the arguments; the exit status.
    int run_packer(const std::vector<std::string>& arguments) {
        std::string command = quoted(TARVEN_PACK);
        for (const std::string& argument : arguments) command += " " + quoted(argument);
        command += " >" + quoted((scratch / "out.txt").native()) + " 2>" + quoted((scratch / "err.txt").native());
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Packs the library and the data file with the arguments.
    int pack(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "--quiet");
        arguments.insert(arguments.end(), {library.native(), (scratch / "data.txt").native()});
        return run_packer(arguments);
    }
    std::string error_output() const { return file_bytes(scratch / "err.txt"); }

    // The first 32 hexadecimal digits of the SHA-256 of the file, as the host's sha256sum says.
    std::string host_digest(const fs::path& file) {
        const fs::path digest = scratch / "digest.txt";
        EXPECT_EQ(std::system(("sha256sum " + quoted(file.native()) + " >" + quoted(digest.native())).c_str()), 0);
        return file_bytes(digest).substr(0, CACHE_BUILD_CHARS);
    }

    fs::path scratch, library;
};

TEST_F(cached_pack, writes_the_name_and_the_payload_digest_after_the_payload) {
    ASSERT_EQ(pack({"--payload-only", "-o", (scratch / "plain.payload").native()}), 0) << error_output();
    const std::string payload = file_bytes(scratch / "plain.payload");
    struct named_case {
        const char* option;
        const char* output;
        const char* name;
    };
    const named_case cases[] = {
        {"--cache", "tool.exe", "tool"},
        {"--cache=My.App-1_x", "other.exe", "My.App-1_x"},
    };
    for (const named_case& row : cases) {
        SCOPED_TRACE(row.option);
        const fs::path output = scratch / row.output;
        ASSERT_EQ(pack({row.option, "-o", output.native()}), 0) << error_output();
        const std::string image = file_bytes(output);
        // The payload stands as the per-run launcher has it, the record right after it.
        const std::size_t at = image.find(payload);
        ASSERT_NE(at, std::string::npos);
        const std::string record = image.substr(at + payload.size(), CACHE_RECORD_BYTES);
        ASSERT_EQ(record.size(), CACHE_RECORD_BYTES);
        EXPECT_EQ(record.substr(CACHE_RECORD_BUILD_OFFSET, CACHE_BUILD_CHARS), host_digest(scratch / "plain.payload"));
        std::string name(row.name);
        name.resize(CACHE_NAME_MAX_CHARS, '\0');
        EXPECT_EQ(record.substr(CACHE_RECORD_NAME_OFFSET, CACHE_NAME_MAX_CHARS), name);
        EXPECT_EQ(record.substr(CACHE_RECORD_MAGIC_OFFSET), "TarvCach");
        size_t name_length = 0;
        EXPECT_TRUE(read_cache_record(reinterpret_cast<const unsigned char*>(record.data()), &name_length));
        EXPECT_EQ(name_length, std::string(row.name).size());
        // --list shows the payload's entries and the mode, the record being no entry.
        ASSERT_EQ(run_packer({"--list", output.native()}), 0) << error_output();
        const std::string listed = file_bytes(scratch / "out.txt");
        EXPECT_NE(listed.find("2 entries"), std::string::npos) << listed;
        EXPECT_NE(listed.find(std::string("\nmode: cached (--cache), cache ") + row.name + ", build " +
                              record.substr(CACHE_RECORD_BUILD_OFFSET, CACHE_BUILD_CHARS) + "\n"),
                  std::string::npos)
            << listed;
    }
}

TEST_F(cached_pack, refuses_a_name_that_breaks_the_rules_and_leaves_nothing) {
    const char* const refused[] = {
        "--cache=a b", "--cache=nul", "--cache=Com1.txt", "--cache=name.", "--cache=..", "--cache=caf\xc3\xa9",
        "--cache=a/b", "--cache=", "--cache=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    };
    for (const char* option : refused) {
        SCOPED_TRACE(option);
        EXPECT_EQ(pack({option, "-o", (scratch / "refused.exe").native()}), 2);
        const std::string error = error_output();
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
        EXPECT_FALSE(fs::exists(scratch / "refused.exe"));
    }
    // A default name from an output whose base name breaks them.
    EXPECT_EQ(pack({"--cache", "-o", (scratch / "two words.exe").native()}), 2);
    EXPECT_NE(error_output().find("--cache=NAME"), std::string::npos) << error_output();
    EXPECT_FALSE(fs::exists(scratch / "two words.exe"));
    // A bare payload has no launcher to run from a cache.
    EXPECT_EQ(pack({"--cache", "--payload-only", "-o", (scratch / "bare.payload").native()}), 2);
    EXPECT_FALSE(fs::exists(scratch / "bare.payload"));
}

}  // namespace
