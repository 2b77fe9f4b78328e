// Payload reader and extraction: crafted payloads read and walked by probe processes on real
// directories, checked by their output, their exit and the files they leave.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "harness/probe_protocol.h"
#include "harness/process.h"
#include "harness/scratch_directory.h"

namespace {

namespace fs = std::filesystem;

constexpr DWORD CLEANED_UP_EXIT_CODE = 99;
constexpr size_t PRINTED_CONTENT_BYTES = 64;
const std::string HEADER_MESSAGE = "Error, couldn't find attached data header.\n";
const std::string DAMAGED_MESSAGE = "Error, attached data is damaged.\n";

std::string open_message(const std::wstring& path) {
    return "Error, failed to open '" + narrow_utf8(path) + "' for writing.\n";
}

std::string unsafe_message(const std::wstring& name) {
    return "Error, attached data holds an unsafe path '" + narrow_utf8(name) + "'.\n";
}

// Writes the format field by field, remembering where each field begins.
class payload_builder {
public:
    payload_builder() : bytes_("QJX") {}
    explicit payload_builder(const std::string& start) : bytes_(start) {}

    payload_builder& name(const std::wstring& text) {
        for (wchar_t unit : text) put_unit(unit);
        put_unit(0);
        return *this;
    }
    payload_builder& size(uint64_t value) {
        for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
        return *this;
    }
    payload_builder& content(const std::string& data) {
        bytes_ += data;
        return *this;
    }
    payload_builder& file(const std::wstring& file_name, const std::string& data) {
        return name(file_name).size(data.size()).content(data);
    }
    payload_builder& end() { return name(L""); }
    const std::string& bytes() const { return bytes_; }

private:
    void put_unit(wchar_t unit) {
        bytes_.push_back(static_cast<char>(unit & 0xFF));
        bytes_.push_back(static_cast<char>(unit >> 8));
    }
    std::string bytes_;
};

struct payload_file {
    std::wstring name;
    std::string content;
};

std::string build_payload(const std::vector<payload_file>& files) {
    payload_builder builder;
    for (const payload_file& file : files) builder.file(file.name, file.content);
    return builder.end().bytes();
}

// What the probe's read step prints for a well-formed payload of these files.
std::string expected_reading(const std::vector<payload_file>& files) {
    std::string text = "header cursor=3\n";
    uint64_t offset = 3;
    for (const payload_file& file : files) {
        offset += 2 * file.name.size() + 2;
        text += "name=" + narrow_utf8(file.name) + " units=" + std::to_string(file.name.size()) +
                " cursor=" + std::to_string(offset) + "\n";
        offset += 8;
        text += "size=" + std::to_string(file.content.size()) + " cursor=" + std::to_string(offset) + "\n";
        offset += file.content.size();
        std::string shown;
        for (size_t i = 0; i < file.content.size() && i < PRINTED_CONTENT_BYTES; ++i) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(file.content[i]));
            shown += hex;
        }
        text += "content=" + shown + " cursor=" + std::to_string(offset) + "\n";
    }
    return text + "end cursor=" + std::to_string(offset + 2) + "\n";
}

// Bytes that differ from file to file and from chunk to chunk.
std::string pattern_bytes(size_t count, uint32_t seed) {
    std::string data(count, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        data[i] = static_cast<char>(state >> 24);
    }
    return data;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Every regular file below the directory, by its name relative to it with backslashes.
std::set<std::wstring> files_below(const fs::path& directory) {
    std::set<std::wstring> names;
    if (!fs::exists(directory)) return names;
    for (const auto& item : fs::recursive_directory_iterator(directory)) {
        if (item.is_regular_file()) names.insert(item.path().lexically_relative(directory).wstring());
    }
    return names;
}

// A name of exactly `units` code units (at least one) in components of at most 201, short
// enough for any file system.
std::wstring name_of_units(size_t units) {
    std::wstring name;
    while (units - name.size() > 201) name += std::wstring(200, L'n') + L"\\";
    return name + std::wstring(units - name.size(), L'n');
}

std::string walked_line(uint64_t cursor, const std::wstring& main_library_path) {
    return "walked cursor=" + std::to_string(cursor) + " main_library_path=" + narrow_utf8(main_library_path) + "\n";
}

// The registry as the probe prints it: the profile directory first, then these.
std::string registry_lines(const std::vector<std::wstring>& directories) {
    wchar_t profile[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, profile), S_OK);
    std::vector<std::wstring> slots = {profile};
    slots.insert(slots.end(), directories.begin(), directories.end());
    std::string text = "registry count=" + std::to_string(slots.size()) + "\n";
    for (size_t slot = 0; slot < slots.size(); ++slot) {
        text += "slot " + std::to_string(slot) + "=" + narrow_utf8(slots[slot]) + "\n";
    }
    return text;
}

// A fresh directory of the test's own below the temporary directory; the probe's target
// directory T lies inside it and does not exist yet.
class payload_test : public ::testing::Test {
protected:

    std::wstring save(const std::string& bytes, const std::wstring& file_name = L"p.payload") {
        const fs::path path = scratch_ / file_name;
        write_file(path, bytes);
        return path.wstring();
    }
    std::wstring in_target(const std::wstring& name) const { return target_ + L"\\" + name; }

    process_result probe(const std::vector<std::wstring>& steps, const std::wstring& target = {}) {
        std::vector<std::wstring> arguments = {target.empty() ? target_ : target};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        return run_process(test_binary(L"payload_probe.exe"), arguments);
    }
    process_result read(const std::string& bytes) { return probe({L"read:" + save(bytes)}); }

    // A parent given the payload ends with the unsafe-path message for `entry` and makes nothing.
    void expect_refused_with_nothing_made(const std::string& payload, const std::wstring& entry) {
        const process_result result = probe({L"parent:" + save(payload)});
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, unsafe_message(entry));
        EXPECT_FALSE(fs::exists(target_));
        EXPECT_EQ(files_below(scratch_), std::set<std::wstring>{L"p.payload"});
    }

    scratch_directory scratch;
    const fs::path& scratch_ = scratch.path();
    const std::wstring target_ = (scratch_ / L"T").wstring();
};

// --- reader ------------------------------------------------------------------------------------

// The 52 bytes of the format's worked example, as given with it.
std::string worked_example_bytes() {
    const unsigned char bytes[] = {
        'Q', 'J', 'X',
        0x61, 0x00, 0x2E, 0x00, 0x74, 0x00, 0x78, 0x00, 0x74, 0x00, 0x00, 0x00,
        0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x61, 0x62, 0x63,
        0x64, 0x00, 0x5C, 0x00, 0x65, 0x00, 0x2E, 0x00, 0x62, 0x00, 0x69, 0x00, 0x6E, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

TEST_F(payload_test, worked_example_is_read_entry_by_entry) {
    const std::string bytes = worked_example_bytes();
    ASSERT_EQ(bytes.size(), 52u);
    EXPECT_EQ(build_payload({{L"a.txt", "abc"}, {L"d\\e.bin", ""}}), bytes);
    const process_result result = read(bytes);
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(result.out,
              "header cursor=3\n"
              "name=a.txt units=5 cursor=15\n"
              "size=3 cursor=23\n"
              "content=616263 cursor=26\n"
              "name=d\\e.bin units=7 cursor=42\n"
              "size=0 cursor=50\n"
              "content= cursor=50\n"
              "end cursor=52\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(payload_test, fields_are_read_wherever_the_previous_content_ends) {
    struct reading_case {
        const char* name;
        std::vector<payload_file> files;
    };
    const reading_case cases[] = {
        {"header_and_end_marker_only", {}},
        {"odd_and_even_offsets_high_code_units",
         {{L"\u20AC", "x"}, {L"\u00FF\u0100", "yz"}, {L"c", "123"}, {L"\U0001F600d", "4567"}}},
        {"zero_size_entries_followed_at_once_by_names", {{L"e1", ""}, {L"e2", ""}, {L"e3", "!"}}},
        {"name_of_1023_units", {{std::wstring(1023, L'n'), "z"}}},
        {"content_across_chunks", {{L"big", pattern_bytes(32768 * 2 + 5, 1)}, {L"after", "a"}}},
    };
    for (const reading_case& row : cases) {
        SCOPED_TRACE(row.name);
        const process_result result = read(build_payload(row.files));
        EXPECT_EQ(result.exit_code, 0u) << result.out;
        EXPECT_EQ(result.out, expected_reading(row.files));
    }
}

TEST_F(payload_test, a_1024_unit_name_aborts) {
    const process_result result = read(build_payload({{std::wstring(1024, L'n'), "z"}}));
    EXPECT_EQ(result.exit_code, ABORT_EXIT_CODE);
    EXPECT_EQ(result.out, "header cursor=3\n");
}

TEST_F(payload_test, sizes_are_full_64_bit_values) {
    struct size_case {
        const char* name;
        uint64_t size;
    };
    const size_case cases[] = {
        {"low_half_fits_what_follows", 0x0000000100000003ull},
        {"every_byte_different", 0x0102030405060708ull},
    };
    for (const size_case& row : cases) {
        SCOPED_TRACE(row.name);
        const uint64_t size = row.size;
        // "abc" follows: a size cut to 32 bits would read it and reach the end marker.
        const std::string bytes = payload_builder().name(L"huge").size(size).content("abc").end().bytes();
        const process_result result = read(bytes);
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.out, "header cursor=3\nname=huge units=4 cursor=13\nsize=" + std::to_string(size) +
                                  " cursor=21\n" + DAMAGED_MESSAGE);
    }
}

TEST_F(payload_test, wrong_or_missing_header_bytes_give_the_header_message) {
    std::vector<std::string> payloads = {"", "Q", "QJ"};
    for (size_t position = 0; position < 3; ++position) {
        for (const char wrong : {'\0', static_cast<char>("QJX"[position] ^ 0x20)}) {
            std::string bytes = worked_example_bytes();
            bytes[position] = wrong;
            payloads.push_back(bytes);
        }
    }
    for (const std::string& bytes : payloads) {
        const process_result result = read(bytes);
        EXPECT_EQ(result.exit_code, 2u) << testing::PrintToString(bytes);
        EXPECT_EQ(result.out, HEADER_MESSAGE) << testing::PrintToString(bytes);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(payload_test, a_payload_cut_anywhere_is_damaged) {
    const std::string whole = worked_example_bytes();
    const std::string reading = expected_reading({{L"a.txt", "abc"}, {L"d\\e.bin", ""}});
    // All written before any probe starts: a probe inherits the handles open at its start.
    std::vector<std::wstring> paths;
    for (size_t length = 3; length < whole.size(); ++length) {
        paths.push_back(save(whole.substr(0, length), L"cut" + std::to_wstring(length)));
    }
    std::vector<std::future<process_result>> runs;
    for (const std::wstring& path : paths) {
        runs.push_back(std::async(std::launch::async, [path] {
            return run_process(test_binary(L"payload_probe.exe"), {L"T", L"read:" + path});
        }));
    }
    for (size_t length = 3; length < whole.size(); ++length) {
        const process_result result = runs[length - 3].get();
        EXPECT_EQ(result.exit_code, 2u) << "cut at " << length;
        const std::string& out = result.out;
        ASSERT_GE(out.size(), DAMAGED_MESSAGE.size()) << "cut at " << length;
        EXPECT_EQ(out.substr(out.size() - DAMAGED_MESSAGE.size()), DAMAGED_MESSAGE) << "cut at " << length;
        EXPECT_EQ(reading.compare(0, out.size() - DAMAGED_MESSAGE.size(), out, 0,
                                  out.size() - DAMAGED_MESSAGE.size()), 0)
            << "cut at " << length << ": " << out;
    }
}

// --- extraction --------------------------------------------------------------------------------

TEST_F(payload_test, directories_are_made_outermost_first_and_recorded) {
    const std::string first = build_payload({{L"x\\y\\z.txt", "z"}});
    const std::wstring second = save(build_payload({{L"x\\y\\w.txt", "w"}}), L"second");
    // T\x\y removed behind the registry's back: the next file there is not given a directory.
    const process_result result =
        probe({L"parent:" + save(first, L"first"), L"registry", L"delete:" + in_target(L"x\\y\\z.txt"),
               L"rmdir:" + in_target(L"x\\y"), L"parent:" + second});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, walked_line(first.size(), in_target(L"x\\y\\z.txt")) +
                              registry_lines({target_, in_target(L"x"), in_target(L"x\\y")}) +
                              "delete=true\nrmdir=true\n");
    EXPECT_EQ(result.err, open_message(in_target(L"x\\y\\w.txt")));
    EXPECT_TRUE(fs::is_directory(in_target(L"x")));
    EXPECT_FALSE(fs::exists(in_target(L"x\\y")));
}

TEST_F(payload_test, the_first_entry_creates_the_target_directory) {
    const std::vector<payload_file> files = {{L"top.txt", "t"}, {L"second.txt", "s"}, {L"sub\\in.txt", "i"}};
    const std::string payload = build_payload(files);
    const process_result result = probe({L"parent:" + save(payload), L"registry"});
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(result.out, walked_line(payload.size(), in_target(L"top.txt")) +
                              registry_lines({target_, in_target(L"sub")}));
    EXPECT_EQ(files_below(target_), (std::set<std::wstring>{L"top.txt", L"second.txt", L"sub\\in.txt"}));
    for (const payload_file& file : files) EXPECT_EQ(read_file(in_target(file.name)), file.content);
}

TEST_F(payload_test, an_existing_directory_counts_as_created) {
    fs::create_directories(in_target(L"old"));
    const std::string payload = build_payload({{L"old\\in.txt", "i"}, {L"old\\two.txt", "2"}});
    const process_result result = probe({L"parent:" + save(payload), L"registry"});
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    // T is made first as the run's directory; T\old is found at its first check and recorded,
    // and never made.
    EXPECT_EQ(result.out, walked_line(payload.size(), in_target(L"old\\in.txt")) +
                              registry_lines({target_, in_target(L"old")}));
    EXPECT_EQ(read_file(in_target(L"old\\two.txt")), "2");
}

// A parent holds slot 0 for its profile directory and fills it after the extraction: until then
// the slot matches nothing, so a check of the profile directory itself goes to the file system
// and is recorded in a slot of its own, and the slots keep their order.
TEST_F(payload_test, a_held_profile_slot_matches_nothing_until_it_is_filled_after_the_extraction) {
    wchar_t profile[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, profile), S_OK);
    const std::string payload = build_payload({{L"top.txt", "t"}, {L"sub\\in.txt", "i"}});
    const process_result result =
        probe({L"hold-profile", L"parent:" + save(payload), L"ensure:" + std::wstring(profile), L"registry",
               L"fill-profile", L"registry"});
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    const std::string held = "registry count=4\nslot 0=(empty)\nslot 1=" + narrow_utf8(target_) + "\nslot 2=" +
                             narrow_utf8(in_target(L"sub")) + "\nslot 3=" + narrow_utf8(profile) + "\n";
    EXPECT_EQ(result.out, walked_line(payload.size(), in_target(L"top.txt")) +
                              "ensure " + narrow_utf8(profile) + "=true\n" + held +
                              registry_lines({target_, in_target(L"sub"), profile}));
}

TEST_F(payload_test, a_bare_drive_is_taken_as_existing_and_never_recorded) {
    const std::wstring name = L"payload_test_" + std::to_wstring(GetCurrentProcessId()) + L".txt";
    const std::wstring payload = save(build_payload({{name, "on the drive"}}));
    const process_result result = probe({L"ensure:C:", L"parent:" + payload, L"registry"}, L"C:");
    std::error_code ignored;
    const std::string on_disk = read_file(L"C:\\" + name);
    fs::remove(L"C:\\" + name, ignored);
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(result.out.find("ensure C:=true\n"), 0u) << result.out;
    EXPECT_NE(result.out.find("registry count=1\n"), std::string::npos) << result.out;
    EXPECT_EQ(on_disk, "on the drive");
}

TEST_F(payload_test, a_full_registry_still_creates_and_answers_true) {
    fs::create_directories(in_target(L"fill"));
    const std::wstring first = save(build_payload({{L"new\\a.txt", "a"}}), L"first");
    const std::wstring second = save(build_payload({{L"new\\b.txt", "b"}}), L"second");
    // Not recorded, T\new goes to the file system again and is made anew after its removal.
    const process_result result =
        probe({L"fill:" + in_target(L"fill"), L"count", L"parent:" + first, L"ensure:" + in_target(L"new"),
               L"delete:" + in_target(L"new\\a.txt"), L"rmdir:" + in_target(L"new"), L"parent:" + second,
               L"count"});
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    // Both payloads are as long, and main_library_path keeps the first walk's entry.
    const std::string walked = walked_line(build_payload({{L"new\\a.txt", "a"}}).size(), in_target(L"new\\a.txt"));
    EXPECT_EQ(result.out, "registry count=1024\n" + walked + "ensure " + narrow_utf8(in_target(L"new")) +
                              "=true\ndelete=true\nrmdir=true\n" + walked + "registry count=1024\n");
    EXPECT_EQ(read_file(in_target(L"new\\b.txt")), "b");
}

TEST_F(payload_test, contents_come_out_byte_identical_and_replace_existing_files) {
    std::vector<payload_file> files;
    uint32_t seed = 0;
    for (const size_t size : {0u, 1u, 32767u, 32768u, 32769u, 5u * 1024 * 1024 + 7}) {
        files.push_back({L"sizes\\size_" + std::to_wstring(size) + L".bin", pattern_bytes(size, ++seed)});
    }
    fs::create_directories(in_target(L"sizes"));
    for (const payload_file& file : files) write_file(in_target(file.name), std::string(40000, 'J'));
    const process_result result = probe({L"parent:" + save(build_payload(files))});
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    for (const payload_file& file : files) {
        const std::string on_disk = read_file(in_target(file.name));
        EXPECT_EQ(on_disk.size(), file.content.size()) << narrow_utf8(file.name);
        EXPECT_TRUE(on_disk == file.content) << narrow_utf8(file.name);
    }
}

// Only the backslash gets its directories made, so a "/" is refused outright, even where the
// directory it names exists already and the file could be written.
TEST_F(payload_test, a_forward_slash_is_refused_even_where_its_directory_exists) {
    const std::wstring payload = save(build_payload({{L"first.txt", "1"}, {L"s/t.txt", "st"}}));
    fs::create_directories(in_target(L"s"));
    const process_result result = probe({L"parent:" + payload});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, unsafe_message(L"s/t.txt"));
    EXPECT_EQ(files_below(target_), std::set<std::wstring>{});
}

// The check before the walk reads past a large first entry without writing it: a refused name
// behind it leaves not even the target directory.
TEST_F(payload_test, a_refused_name_behind_a_large_first_entry_makes_nothing) {
    const std::string large = pattern_bytes(24 * 1024 * 1024, 11);
    const struct {
        const char* name;
        std::wstring entry;
    } cases[] = {
        {"forward_slash", L"data/readme.txt"},
        {"component_of_256_units", L"data\\" + std::wstring(256, L'c')},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        expect_refused_with_nothing_made(
            build_payload({{L"app.dll", large}, {L"data\\kept.txt", "k"}, {row.entry, "bad"}}), row.entry);
    }
}

TEST_F(payload_test, a_child_creates_nothing_and_reads_no_size) {
    const std::wstring payload = save(build_payload({{L"app.dll", "MZ"}, {L"x\\y.txt", "y"}}));
    const process_result result = probe({L"child:" + payload, L"registry"});
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    // The cursor stops on the first size field: 3 header bytes, 7 units of name, a terminator.
    EXPECT_EQ(result.out, "walked cursor=19 main_library_path=" + narrow_utf8(in_target(L"app.dll")) +
                              "\nregistry count=0\n");
    EXPECT_FALSE(fs::exists(target_));
}

TEST_F(payload_test, a_file_that_cannot_be_created_ends_with_its_full_path) {
    wchar_t missing_drive[] = L"Q:";
    while (GetDriveTypeW((std::wstring(missing_drive) + L"\\").c_str()) != DRIVE_NO_ROOT_DIR) ++missing_drive[0];
    struct creation_case {
        const char* name;
        std::wstring target;  // empty: the test's own
        std::vector<payload_file> files;
        std::wstring failing;  // the entry whose file cannot be made
        std::vector<std::wstring> left;
    };
    const creation_case cases[] = {
        {"directory_in_the_files_place", {}, {{L"a.txt", "a"}, {L"d", "d"}, {L"z.txt", "z"}}, L"d", {L"a.txt"}},
        {"file_in_a_directorys_place", {}, {{L"a.txt", "a"}, {L"f", "f"}, {LR"(f\g.txt)", "g"}, {L"z.txt", "z"}},
         LR"(f\g.txt)", {L"a.txt", L"f"}},
        {"drive_that_does_not_exist", std::wstring(missing_drive) + LR"(\tarven\T)", {{L"a.txt", "a"}}, L"a.txt", {}},
    };
    for (const creation_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::error_code ignored;
        fs::remove_all(target_, ignored);
        fs::create_directories(in_target(L"d"));
        const std::wstring target = row.target.empty() ? target_ : row.target;
        const process_result result = probe({L"parent:" + save(build_payload(row.files))}, target);
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.err, open_message(target + L"\\" + row.failing));
        std::set<std::wstring> left(row.left.begin(), row.left.end());
        if (row.target.empty()) {
            EXPECT_EQ(files_below(target_), left);
        }
        for (const payload_file& file : row.files) {
            if (left.count(file.name) != 0) {
                EXPECT_EQ(read_file(in_target(file.name)), file.content);
            }
        }
    }
}

// A name that breaks a rule anywhere in the payload is refused before the first directory is
// made, so not even the target directory comes into being.
TEST_F(payload_test, unsafe_names_are_refused_before_anything_is_made) {
    struct unsafe_case {
        const char* name;
        std::wstring entry;
    };
    const unsafe_case cases[] = {
        {"climbing", LR"(..\up.txt)"},
        {"climbing_below_a_directory", LR"(a\..\..\up.txt)"},
        {"climbing_after_slashes", L"a/../../up.txt"},
        {"climbing_at_the_end", LR"(a\..)"},
        {"climbing_with_non_ascii_after_it", L"..\\caf\u00e9\\\u65e5\U0001F600.txt"},
        {"rooted", LR"(\up.txt)"},
        {"rooted_with_a_slash", L"/up.txt"},
        {"unc", LR"(\\server\share\up.txt)"},
        {"drive", LR"(C:\up.txt)"},
        {"drive_relative", L"C:up.txt"},
        {"stream", L"a.txt:stream"},
        {"dots_that_windows_strips_to_climbing", LR"(...\up.txt)"},
        {"dots_and_a_space_that_windows_strips_to_climbing", LR"(.. \up.txt)"},
        {"four_dots", LR"(a\....\up.txt)"},
        {"device", L"COM5"},
        {"device_in_a_directory_with_an_extension", LR"(sub\nul.txt)"},
        {"device_after_a_slash", L"sub/nul.txt"},
        {"device_as_a_directory", LR"(aux\in.txt)"},
        {"console_output", L"CONOUT$"},
        {"console_input_with_an_extension", L"conin$.txt"},
        {"clock", L"Clock$"},
        {"device_before_spaces_and_an_extension", L"lpt3 .log"},
        {"device_numbered_0", L"com0"},
        {"device_with_a_superscript", L"COM\u00B9"},
        {"device_with_a_superscript_extension", L"sub\\lpt\u00B3.txt"},
        {"trailing_dot", L"a."},
        {"trailing_space", LR"(dir \a.txt)"},
        {"single_dot", LR"(a\.\b.txt)"},
        {"empty_component", LR"(a\\b.txt)"},
        {"trailing_separator", LR"(a\)"},
        {"wildcard", L"a*.txt"},
        {"question_mark", L"a?.txt"},
        {"angle_bracket", L"a<b"},
        {"bar", L"a|b"},
        {"double_quote", L"a\"b"},
        {"control_character", L"a\x01b"},
        {"forward_slash", L"s/t.txt"},
        {"forward_slash_after_a_backslash", L"s\\u/v.txt"},
        {"component_of_256_units", std::wstring(256, L'c')},
    };
    for (const unsafe_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::error_code ignored;
        fs::remove_all(target_, ignored);
        expect_refused_with_nothing_made(
            build_payload({{L"first.txt", "1"}, {L"second\\x.txt", "2"}, {row.entry, "bad"}, {L"last.txt", "l"}}),
            row.entry);
    }
    // A child reads the first name only, and refuses it as the parent does.
    const process_result child = probe({L"child:" + save(build_payload({{L"CONOUT$", "MZ"}}))});
    EXPECT_EQ(child.exit_code, 2u);
    EXPECT_EQ(child.err, unsafe_message(L"CONOUT$"));
    EXPECT_FALSE(fs::exists(target_));
}

// Damage anywhere, and a name or full path too long for its buffer anywhere, ends the process
// before the first directory is made, with the message and exit code that the walk would give.
TEST_F(payload_test, a_payload_the_walk_would_stop_in_creates_nothing) {
    const std::string good = payload_builder().file(L"first.txt", "1").file(L"dir\\second.txt", "2").bytes();
    struct stop_case {
        const char* name;
        std::string bytes;
        DWORD exit_code;
        std::string out;
    };
    const stop_case cases[] = {
        {"no_end_marker", good, 2, DAMAGED_MESSAGE},
        {"half_an_end_marker", good + std::string(1, '\0'), 2, DAMAGED_MESSAGE},
        {"a_size_past_the_end", payload_builder(good).name(L"last.txt").size(1000).content("abc").end().bytes(), 2,
         DAMAGED_MESSAGE},
        {"a_name_without_its_terminator", good + "l\0a\0s\0t\0", 2, DAMAGED_MESSAGE},
        {"a_size_field_cut_short", payload_builder(good).name(L"last.txt").bytes() + std::string(5, '\0'), 2,
         DAMAGED_MESSAGE},
        {"a_1024_unit_name", payload_builder(good).file(std::wstring(1024, L'n'), "z").end().bytes(), ABORT_EXIT_CODE,
         ""},
        {"a_full_path_of_4096_units",
         payload_builder(good).file(name_of_units(1001), "z").end().bytes(),
         ABORT_EXIT_CODE, ""},
    };
    // A target long enough that the 1001-unit name makes its full path 4096 units.
    const size_t target_units = 4096 - 1 - 1001;
    std::wstring target = target_;
    while (target.size() + 1 + 200 + 10 <= target_units) target += L"\\" + std::wstring(200, L'd');
    target += L"\\" + std::wstring(target_units - target.size() - 1, L't');
    ASSERT_EQ(target.size() + 1 + 1001, 4096u);
    for (const stop_case& row : cases) {
        SCOPED_TRACE(row.name);
        const process_result result = probe({L"parent:" + save(row.bytes)}, target);
        EXPECT_EQ(result.exit_code, row.exit_code) << result.out << result.err;
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(fs::exists(target_));
        EXPECT_EQ(files_below(scratch_), std::set<std::wstring>{L"p.payload"});
    }
    // The same payloads, whole, extract in full there.
    const process_result whole = probe({L"parent:" + save(payload_builder(good).end().bytes())}, target);
    EXPECT_EQ(whole.exit_code, 0u) << whole.err;
    EXPECT_EQ(read_file(target + L"\\dir\\second.txt"), "2");
}

TEST_F(payload_test, names_that_only_look_like_climbing_are_written) {
    const std::vector<payload_file> files = {
        {L"..a.txt", "1"}, {L". a\\b.txt", "2"}, {L"x\\.hidden", "3"}, {L"x\\a..b\\c.txt", "4"}};
    const process_result result = probe({L"parent:" + save(build_payload(files))});
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    for (const payload_file& file : files) EXPECT_EQ(read_file(in_target(file.name)), file.content);
}

// A large payload is written by several threads. A file that cannot be made on any of them
// stops them all; the failure is reported once, when no file is open any more, so the failure
// cleanup takes the whole run's directory. Which of "f" and "f\g.txt" fails depends on which
// thread comes first: the directory's or the file's.
TEST_F(payload_test, a_failure_on_one_of_several_threads_is_reported_once_and_leaves_nothing) {
    const std::vector<payload_file> files = {
        {L"app.dll", pattern_bytes(6 * 1024 * 1024, 5)}, {L"a.txt", "a"}, {L"f", "f"}, {LR"(f\g.txt)", "g"},
        {L"large.bin", pattern_bytes(9 * 1024 * 1024, 6)}, {L"z.txt", "z"}};
    const std::wstring payload = save(build_payload(files));
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const process_result result = probe({L"failure-cleanup", L"parent:" + payload});
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err == open_message(in_target(L"f")) || result.err == open_message(in_target(LR"(f\g.txt)")))
            << result.err;
        EXPECT_FALSE(fs::exists(target_)) << "left: " << entries_text(target_);
    }
}

TEST_F(payload_test, a_cleanup_during_the_walk_stops_it_and_removes_everything) {
    // The cleanup starts while the large file is being written; the walk then closes it, makes
    // nothing more and waits, so the deletion takes the whole tree.
    const std::vector<payload_file> files = {
        {L"app.dll", "MZ"}, {L"data\\large.bin", pattern_bytes(48 * 1024 * 1024, 7)}, {L"data\\after.txt", "a"}};
    process_options options;
    options.timeout_ms = 30000;
    const process_result result = run_process(
        test_binary(L"payload_probe.exe"),
        {target_, L"cleanup-when:" + in_target(L"data\\large.bin"), L"parent:" + save(build_payload(files))}, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, CLEANED_UP_EXIT_CODE) << result.out << result.err;
    EXPECT_EQ(result.out, "cleaned up, target remains=false\n");
    EXPECT_FALSE(fs::exists(target_));
}

TEST_F(payload_test, a_real_tree_comes_out_identical) {
    const std::vector<payload_file> files = {
        {L"app.dll", pattern_bytes(3000, 1)},
        {L"lib\\\u00FCn\u00EFc\u00F6de\\\u65E5\u672C\u8A9E.txt", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {L"lib\\empty.dat", ""},
        {L"deep\\a\\b\\c\\d\\e\\f.txt", "deep"},
        {L"deep\\a\\b\\sibling.txt", pattern_bytes(70000, 2)},
        {L"emoji\\\U0001F600.bin", pattern_bytes(10, 3)},
        {L"data\\large.bin", pattern_bytes(100 * 1024 * 1024 + 3, 4)},
        {L"data\\\u0416\\empty", ""},
    };
    const process_result result = probe({L"parent:" + save(build_payload(files))});
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    std::set<std::wstring> expected;
    for (const payload_file& file : files) {
        expected.insert(file.name);
        const std::string on_disk = read_file(in_target(file.name));
        EXPECT_EQ(on_disk.size(), file.content.size()) << narrow_utf8(file.name);
        EXPECT_TRUE(on_disk == file.content) << narrow_utf8(file.name);
    }
    EXPECT_EQ(files_below(target_), expected);
}

// The full path of an entry has room for 4095 code units: a target and name that need one more
// end the process before anything is made for that entry, and nothing lands outside.
TEST_F(payload_test, entry_path_of_4096_units_aborts_before_making_anything) {
    // A target below the scratch directory that is long on its own (components of 200 units),
    // and a name that makes the full path one unit too long.
    std::wstring target = target_;
    while (target.size() < 3500) target += L"\\" + std::wstring(200, L'd');
    const std::wstring name = name_of_units(4096 - target.size() - 1);
    ASSERT_EQ(target.size() + 1 + name.size(), 4096u);
    ASSERT_LE(name.size(), 1023u);
    const std::wstring payload = save(build_payload({{name, "too long"}}));
    const process_result result = probe({L"parent:" + payload}, target);
    EXPECT_EQ(result.exit_code, ABORT_EXIT_CODE) << result.out << result.err;
    EXPECT_EQ(files_below(scratch_), std::set<std::wstring>{L"p.payload"});
}

}  // namespace
