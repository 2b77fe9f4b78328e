// Compressed launchers run as real processes: the files they write against the packed files'
// bytes, the other modes beside compression, and payloads damaged in each place, which end the
// run with the damage message and nothing left.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/process.h"
#include "harness/scratch_directory.h"
#include "payload/compressed_format.h"
#include "payload/payload_format.h"

namespace fs = std::filesystem;

namespace {

// The launcher's own failure code. It differs from the 7 that the tests ask the application to
// return, so the two endings can't be confused.
constexpr DWORD FATAL_EXIT_CODE = 2;
constexpr char DAMAGED_MESSAGE[] = "Error, attached data is damaged.\n";

using digests = std::map<std::string, std::string>;

// A file that can't be opened gives an empty vector rather than an error, so callers notice it
// only through a later check.
std::vector<unsigned char> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this function, and the
// caller carries on.
void write_bytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// "SIZE:HASH" as launch_app's digests command reports it: FNV-1a 64 in hexadecimal.
std::string describe(const std::vector<unsigned char>& bytes) {
    // The xor comes before the multiplication, as FNV-1a requires, and the product wraps modulo
    // 2^64. An empty file keeps the starting value and gives "0:cbf29ce484222325".
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char byte : bytes) hash = (hash ^ byte) * 0x100000001b3ull;
    char text[64];
    snprintf(text, sizeof text, "%llu:%016llx", static_cast<unsigned long long>(bytes.size()),
             static_cast<unsigned long long>(hash));
    return text;
}

// Every file below root, by its name relative to root with backslashes.
void add_tree(digests& into, const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::string name = fs::relative(entry.path(), root).string();
        for (char& c : name) c = c == '/' ? '\\' : c;
        // A name already in the map is overwritten, so trees added later win.
        into[name] = describe(read_bytes(entry.path()));
    }
}

// Picks the "digest=NAME:SIZE:HASH" lines out of the output and skips all others. The split is at
// the first colon, which a Windows file name can't contain, so "a.txt:3:HASH" becomes "a.txt" with
// "3:HASH", the form describe gives.
digests reported_digests(const std::string& output) {
    digests found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (line.rfind("digest=", 0) != 0) continue;
        const std::string rest = line.substr(7);
        const std::size_t name_end = rest.find(':');
        found[rest.substr(0, name_end)] = rest.substr(name_end + 1);
    }
    return found;
}

// Reads a little-endian number from its highest byte down: bytes 34 12 with width 2 give 0x12,
// then 0x1234. There is no bounds check, so at + width must lie within bytes.
std::uint64_t read_field(const std::vector<unsigned char>& bytes, std::size_t at, unsigned width) {
    std::uint64_t value = 0;
    for (unsigned i = width; i-- > 0;) value = value << 8 | bytes[at + i];
    return value;
}

// The inverse of read_field. It overwrites in place and never grows the vector, and bits of value
// above width bytes are dropped.
void write_field(std::vector<unsigned char>& bytes, std::size_t at, std::uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Where the parts of the compressed payload lie in a launcher file.
struct payload_map {
    std::size_t header = 0;  // the "QJZ", right after the payload's 64-bit length
    std::map<std::u16string, std::size_t> names;  // where each name begins
    std::vector<std::size_t> table_rows;  // each block's stored size field
    // Offsets in the file, index for index with table_rows and frame_sizes.
    std::vector<std::size_t> frames;
    std::vector<std::size_t> frame_sizes;
};

// Finds the payload by its header followed by first_name in UTF-16LE, since the header bytes alone
// could also occur elsewhere in the launcher. first_name must therefore be the first entry of the
// index. The offsets stay valid for any copy of the image in which no bytes were inserted or
// removed.
payload_map map_payload(const std::vector<unsigned char>& image, const std::u16string& first_name) {
    payload_map map;
    std::vector<unsigned char> start(COMPRESSED_PAYLOAD_HEADER, COMPRESSED_PAYLOAD_HEADER + COMPRESSED_PAYLOAD_HEADER_BYTES);
    for (const char16_t unit : first_name) {
        start.push_back(static_cast<unsigned char>(unit));
        start.push_back(static_cast<unsigned char>(unit >> 8));
    }
    const auto found = std::search(image.begin(), image.end(), start.begin(), start.end());
    if (found == image.end()) throw std::runtime_error("no compressed payload in the launcher");
    std::size_t at = map.header = static_cast<std::size_t>(found - image.begin());
    at += COMPRESSED_PAYLOAD_HEADER_BYTES;
    // An entry is a name, a zero unit and a size field. The end marker is an empty name with no
    // size field, so its zero unit is stepped over before the break and at then stands on the
    // block count.
    for (;;) {
        const std::size_t name = at;
        std::u16string text;
        for (; read_field(image, at, NAME_CODE_UNIT_BYTES) != 0; at += NAME_CODE_UNIT_BYTES) {
            text += static_cast<char16_t>(read_field(image, at, NAME_CODE_UNIT_BYTES));
        }
        at += NAME_CODE_UNIT_BYTES;
        if (text.empty()) break;  // the end marker
        map.names[text] = name;
        at += ENTRY_SIZE_FIELD_BYTES;
    }
    const std::size_t blocks = read_field(image, at, BLOCK_COUNT_FIELD_BYTES);
    at += BLOCK_COUNT_FIELD_BYTES;
    // The frames follow the table back to back, so each start is the sum of the stored sizes
    // before it: sizes 100 and 250 put the second and third frames at +100 and +350.
    std::size_t frame = at + blocks * BLOCK_TABLE_ROW_BYTES;
    for (std::size_t i = 0; i < blocks; ++i, at += BLOCK_TABLE_ROW_BYTES) {
        map.table_rows.push_back(at);
        map.frames.push_back(frame);
        map.frame_sizes.push_back(read_field(image, at, BLOCK_STORED_FIELD_BYTES));
        frame += map.frame_sizes.back();
    }
    return map;
}

// Each test gets a new fixture and so its own directories. Launchers run with their temporary
// directory set to temp, so whatever is found there afterwards came from the run.
class compression : public ::testing::Test {
protected:
    process_result run(const fs::path& launcher, const std::vector<std::wstring>& arguments) const {
        process_options options;
        options.environment = temp_environment(temp.path().wstring());
        return run_launcher_process(launcher.wstring(), arguments, options);
    }

    // Looks at the top level only, since a leftover directory shows by its own name.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temp.path())) names.push_back(entry.path().filename().string());
        return names;
    }

    scratch_directory temp{L"compression_temp"};
    // Kept apart from temp so that the damaged launchers themselves don't count as leftovers.
    scratch_directory copies{L"compression_copies"};
};

const fs::path launch_apps = fs::path(test_binary(L"launch_apps"));

TEST_F(compression, every_shape_of_file_comes_out_with_its_bytes) {
    digests expected;
    add_tree(expected, test_binary(L"compressed_tree"));
    for (const char* library : {"launch_app.dll", "launch_dependency.dll"}) {
        // These two lie outside the tree and are expected under their bare names.
        expected[library] = describe(read_bytes(launch_apps / library));
    }
    // Guards against a missing or nearly empty tree, with which the comparison below would prove
    // little.
    ASSERT_GT(expected.size(), 1000u);
    const process_result result = run(test_binary(L"compressed_shapes.exe"), {L"digests"});
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    // Comparing whole maps catches missing and extra files as well as changed bytes.
    EXPECT_EQ(reported_digests(result.out), expected);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(compression, a_console_launcher_at_the_default_level_runs_its_application) {
    const process_result result = run(test_binary(L"compressed_console.exe"), {L"exit", L"7"});
    ASSERT_EQ(result.exit_code, 7u) << result.out << result.err;
    const auto report = report_of(result.out);
    EXPECT_EQ(report.at("dependency"), "payload");
    EXPECT_TRUE(leftovers().empty());
}

// Each row damages a copy of the shapes launcher in one place. The frames hold the files in
// order, so the first, a middle and the last block are each met while other blocks' files are
// being written; the index, the table and the payload's length are met before anything exists.
TEST_F(compression, a_damaged_payload_ends_the_run_with_nothing_left) {
    const std::vector<unsigned char> original = read_bytes(test_binary(L"compressed_shapes.exe"));
    const payload_map map = map_payload(original, u"launch_app.dll");
    // With three blocks the first, middle and last are 0, 1 and 2; with two, middle and last would
    // both be 1.
    ASSERT_GE(map.frames.size(), 3u) << "the tree spans too few blocks";
    const std::size_t middle = map.frames.size() / 2;
    const std::size_t last = map.frames.size() - 1;
    struct damage_case {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> damage;
        std::string out, err;
    };
    // Xor with a nonzero constant always changes the byte. The inner lambda holds its own copy of
    // at because it outlives this call.
    const auto flip = [](std::size_t at) { return [at](std::vector<unsigned char>& bytes) { bytes[at] ^= 0x5a; }; };
    const std::string unsafe = "Error, attached data holds an unsafe path 'launch_*ependency.dll'.\n";
    // The damage message is expected on standard output and the unsafe path message on standard
    // error, with the other stream empty.
    const damage_case cases[] = {
        {"first block's frame", flip(map.frames[0] + map.frame_sizes[0] / 2), DAMAGED_MESSAGE, ""},
        {"a middle block's frame", flip(map.frames[middle] + map.frame_sizes[middle] / 2), DAMAGED_MESSAGE, ""},
        {"last block's checksum", flip(map.frames[last] + map.frame_sizes[last] - 1), DAMAGED_MESSAGE, ""},
        {"a raw size in the table",
         [&](std::vector<unsigned char>& bytes) {
             // The raw size follows the stored size in a row. Lowering it by one leaves the frame
             // intact but at odds with the table.
             const std::size_t field = map.table_rows[middle] + BLOCK_STORED_FIELD_BYTES;
             write_field(bytes, field, read_field(bytes, field, BLOCK_RAW_FIELD_BYTES) - 1, BLOCK_RAW_FIELD_BYTES);
         },
         DAMAGED_MESSAGE, ""},
        {"a payload cut short",
         [&](std::vector<unsigned char>& bytes) {
             // Only the 64-bit length just before the header changes; the file keeps its size.
             const std::size_t length = map.header - 8;
             write_field(bytes, length, read_field(bytes, length, 8) - 1000, 8);
         },
         DAMAGED_MESSAGE, ""},
        {"an unsafe name in the index",
         [&](std::vector<unsigned char>& bytes) {
             // Names hold two bytes per character, so 2 * 7 = 14 bytes in is the low byte of the
             // "d" in "dependency". The high byte is already zero, so the character becomes "*",
             // which Windows forbids in file names.
             bytes[map.names.at(u"launch_dependency.dll") + 2 * std::strlen("launch_")] = '*';
         },
         "", unsafe},
    };
    int row = 0;
    for (const damage_case& damage : cases) {
        SCOPED_TRACE(damage.name);
        // A fresh copy for each row, so damage never adds up.
        std::vector<unsigned char> copy = original;
        damage.damage(copy);
        const fs::path launcher = copies / ("damaged_" + std::to_string(++row) + ".exe");
        write_bytes(launcher, copy);
        // If the application started in spite of the damage, it would show as exit code 7.
        const process_result result = run(launcher, {L"exit", L"7"});
        EXPECT_EQ(result.exit_code, FATAL_EXIT_CODE) << result.out << result.err;
        EXPECT_EQ(result.out, damage.out);
        EXPECT_EQ(result.err, damage.err);
        // The streamed text is evaluated only when the check fails, so front() is never called on
        // an empty list.
        EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    }
}

}  // namespace
