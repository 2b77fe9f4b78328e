// tarven-pack run as a real process: the payload bytes it writes, the naming rules, the
// library check, where it refuses to write, what it leaves after a failure or a signal, the
// missing-DLL check, a real launcher, and the refusal of crafted PE files, launcher images and
// icons.
#include "packer/payload/limits.h"
#include "tests/host/harness.h"
#include "tests/host/pe_builder.h"

#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // the frame header reader
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>


namespace fs = std::filesystem;

namespace {

// Runs tarven-pack as a child process on small inputs and checks what a user would see: exit
// status, standard error, the bytes written and what is left in the output directory. The packer
// fixture gives a test its own in/ and out/ below a scratch directory, and its pack methods run
// the program and wait for it. Payload bytes are read back by the parsers here, independently of
// the packer's code. Most refusals are table rows that share one test body, expecting exit status
// 2 and an untouched out/. The refusals namespace at the end feeds in PE files and icons damaged
// one field at a time.
const fs::path FIXTURES = TARVEN_TEST_FIXTURES;

using host_harness::read_file;
using host_harness::run;
using host_harness::run_result;
using host_harness::wait_bounded;
using host_harness::write_file;

// A file as the payload holds it: the name in UTF-16 with backslashes between its components,
// whatever separators the command line used, and the contents as raw bytes.
struct payload_entry {
    std::u16string name;
    std::string content;
};

// Reads a payload back, every field checked against its end; fails the test on a fault.
std::vector<payload_entry> parse_payload(const std::string& bytes) {
    // Entries read before a fault are still returned, so the caller's assertions can show how far
    // the payload made sense.
    std::vector<payload_entry> entries;
    std::size_t at = 3;
    EXPECT_EQ(bytes.substr(0, 3), "QJX");
    // Joins two bytes, low one first, into a code unit. It checks no bounds itself; the loops test
    // at + 2 before they call it.
    const auto unit = [&](std::size_t offset) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[offset]) |
                                     static_cast<unsigned char>(bytes[offset + 1]) << 8);
    };
    while (at + 2 <= bytes.size()) {
        std::u16string name;
        // Collects units up to the zero that ends a name. If the bytes run out first, the loop
        // stops as well, and the size check below then takes the way to the failure.
        for (; at + 2 <= bytes.size() && unit(at) != 0; at += 2) name += unit(at);
        at += 2;
        // A name of no units is the end marker, and nothing may follow it. The smallest payload is
        // therefore five bytes: the three letters and one zero unit.
        if (name.empty()) {
            EXPECT_EQ(at, bytes.size()) << "bytes after the end marker";
            return entries;
        }
        if (at + 8 > bytes.size()) break;
        std::uint64_t size = 0;
        for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
        at += 8;
        // Compared with what is left instead of testing at + size, because a damaged 64-bit size
        // could wrap that sum round to a small number.
        if (size > bytes.size() - at) break;
        entries.push_back({name, bytes.substr(at, size)});
        at += size;
    }
    // Reached when the bytes end inside a name, a size or a content, or directly after an entry
    // without a marker.
    ADD_FAILURE() << "payload ends before its end marker";
    return entries;
}

// A final line counts with or without its newline: "a\nb" and "a\nb\n" both give two lines, and an
// empty text gives none. Tests rely on this to tell a one-line message from silence or from two
// lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Shared ground of the packer tests. Inputs and outputs live in separate directories, so a listing
// of out/ shows exactly what the packer left, including hidden temporary files; the captured
// output of the child lies one level up and does not disturb it.
class packer : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = host_harness::make_scratch_directory("pack-test");
        // Stops before the directories are created, since an empty scratch path would turn in/ and
        // out/ into paths relative to the current directory.
        ASSERT_FALSE(scratch.empty());
        inputs = scratch / "in";
        outputs = scratch / "out";
        fs::create_directories(inputs);
        fs::create_directories(outputs);
    }
    void TearDown() override { fs::remove_all(scratch); }

    run_result pack(const std::vector<std::string>& arguments) {
        return run(scratch, TARVEN_PACK, arguments);
    }

    // Packs files under in/ (paths relative to it) into out/NAME with --payload-only.
    run_result pack_payload(const std::string& name, std::vector<std::string> arguments) {
        // Put in front of the test's own arguments. Without --no-check-export, the empty or plain
        // text files that stand in for libraries in these tests would be refused.
        arguments.insert(arguments.begin(), {"--payload-only", "--no-check-export", "-o", (outputs / name).native()});
        for (std::string& argument : arguments) {
            // Prefixing a whole argument also works for PATH=NAME: "f=x" becomes ".../in/f=x", so
            // just the path half changes. The value of -o passes through here too and survives,
            // because joining a path with an absolute one yields the absolute one.
            if (argument[0] != '-') argument = (inputs / argument).native();
        }
        return pack(arguments);
    }

    // Directory iteration has no fixed order, hence the sort; callers compare the result with a
    // literal list.
    std::vector<std::string> output_listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(outputs)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path scratch, inputs, outputs;
};

// Holds the format down to the byte, so that a change to it cannot pass unnoticed even if the
// packer and the parser in this file were changed together.
TEST_F(packer, writes_the_worked_example_byte_for_byte) {
    write_file(inputs / "a.txt", "abc");
    write_file(inputs / "d" / "e.bin", "");
    const run_result result = pack_payload("example.payload", {"a.txt", "d=d"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The first entry takes five name units and a zero (12 bytes), a size of 3 in 8 bytes, then
    // "abc". The second is d\e.bin, seven units and a zero (16 bytes) with a size of 0 and no
    // content. With the three letters in front and the closing zero unit that makes 3 + 12 + 8 + 3
    // + 16 + 8 + 2 = 52 bytes.
    const unsigned char expected[] = {
        'Q', 'J', 'X',
        0x61, 0x00, 0x2E, 0x00, 0x74, 0x00, 0x78, 0x00, 0x74, 0x00, 0x00, 0x00,
        0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x61, 0x62, 0x63,
        0x64, 0x00, 0x5C, 0x00, 0x65, 0x00, 0x2E, 0x00, 0x62, 0x00, 0x69, 0x00, 0x6E, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00};
    // The length is given explicitly, because the array is full of zero bytes and a string made
    // from the pointer alone would end at the first one.
    EXPECT_EQ(read_file(outputs / "example.payload"),
              std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

// Joins count copies of a text that may itself be several bytes long, which the string constructor
// for a single character cannot do; used mainly to build names out of four-byte UTF-8 characters.
std::string repeated(const std::string& text, std::size_t count) {
    std::string result;
    for (std::size_t i = 0; i < count; ++i) result += text;
    return result;
}

// One name that must be refused. The files are created before the run, the arguments follow
// app.dll on the command line, and the last two fields are fragments that the single line of
// standard error has to contain.
struct rule_case {
    const char* label;
    std::vector<std::string> files;      // created empty under in/
    std::vector<std::string> arguments;  // ENTRY arguments, relative to in/, after app.dll
    std::string input;                   // the input that the message names
    std::string rule;                    // words of the rule in the message
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const rule_case& row, std::ostream* out) { *out << row.label; }

// Joins the packer fixture with the table below, so that a row runs as a separate test with a
// scratch directory of its own.
class naming_rule : public packer, public ::testing::WithParamInterface<rule_case> {};

TEST_P(naming_rule, refuses_with_one_line_and_leaves_nothing) {
    const rule_case& row = GetParam();
    for (const std::string& file : row.files) write_file(inputs / file, "");
    // One row creates app.dll/x and so makes app.dll a directory on purpose; writing the usual
    // empty library over it would fail and defeat that row.
    if (!fs::exists(inputs / "app.dll")) write_file(inputs / "app.dll", "");
    // An ordinary application library comes first, so that the input under test is judged by the
    // naming rules and not by those for the first entry.
    std::vector<std::string> arguments = {"app.dll"};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    const run_result result = pack_payload("app.payload", arguments);
    EXPECT_EQ(result.exit_code, 2);
    const std::vector<std::string> lines = lines_of(result.err);
    // Stops the test here when there is no line, because the checks that follow index lines[0].
    ASSERT_EQ(lines.size(), 1u) << result.err;
    // rfind with position 0 can match at the start alone, which makes it a test for a prefix.
    EXPECT_EQ(lines[0].rfind("tarven-pack: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find((inputs / row.input).native()), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(row.rule), std::string::npos) << lines[0];
    // An empty listing covers the temporary file as well as the payload.
    EXPECT_EQ(output_listing(), std::vector<std::string>{});
}

// A name of MAX_NAME_UNITS units, in components short enough for the component limit.
std::string longest_name() {
    // Full blocks of 200 letters and a slash are added while more than 220 units are left. With a
    // limit of 1023 the length goes 201, 402, 603, 804 and stops there, since 219 is no longer
    // above 220.
    std::string name;
    while (MAX_NAME_UNITS - name.size() > 220) name += std::string(200, 'n') + "/";
    // Fills up to the limit exactly: 219 letters after 804, which is below the 255 that a
    // component may have. The name does not end in a slash, so it breaks no other rule.
    return name + std::string(MAX_NAME_UNITS - name.size(), 'n');
}
// Plain ASCII, so one byte is one UTF-16 unit, and a substr or an appended letter moves the length
// by a known amount.
const std::string LONGEST_NAME = longest_name();
// The UTF-8 forms of U+00B9, U+00B2 and U+00B3. Windows takes these digits after COM and LPT as
// part of a device name, just as it does 1, 2 and 3.
const std::string SUPERSCRIPT_ONE = "\xC2\xB9", SUPERSCRIPT_TWO = "\xC2\xB2", SUPERSCRIPT_THREE = "\xC2\xB3";

// A name given after "=" is reported under the file's path or under the whole argument, a name
// found by walking a directory under the path of the file found. Limits are passed by one unit:
// 128 characters of two units make a component of 256, and too_long_with_directory joins 1020
// units with "\abc" to 1024. The tab in control_character must come back escaped as \x09, so that
// the message stays on one line. Two clash rows swap the order of file and directory, since either
// may come first.
INSTANTIATE_TEST_SUITE_P(
    rules, naming_rule,
    ::testing::Values(
        rule_case{"absolute", {"f"}, {"f=/etc/f"}, "f=/etc/f", "is not relative"},
        rule_case{"drive", {"f"}, {"f=C:/f"}, "f=C:/f", "is not relative"},
        rule_case{"empty_name", {"f"}, {"f="}, "f=", "is empty"},
        rule_case{"empty_component", {"f"}, {"f=a//b"}, "f", "has an empty component"},
        rule_case{"trailing_separator", {"f"}, {"f=a/"}, "f", "has an empty component"},
        rule_case{"dot_component", {"f"}, {"f=a/./b"}, "f", "\".\" or \"..\" component"},
        rule_case{"dot_dot_component", {"f"}, {"f=../b"}, "f", "\".\" or \"..\" component"},
        rule_case{"less_than", {"f"}, {"f=a<b"}, "f", "character '<'"},
        rule_case{"greater_than", {"f"}, {"f=a>b"}, "f", "character '>'"},
        rule_case{"colon", {"f"}, {"f=ab:c"}, "f", "character ':'"},
        rule_case{"double_quote", {"f"}, {"f=a\"b"}, "f", "character '\"'"},
        rule_case{"bar", {"f"}, {"f=a|b"}, "f", "character '|'"},
        rule_case{"question_mark", {"f"}, {"f=a?b"}, "f", "character '?'"},
        rule_case{"asterisk", {"f"}, {"f=a*b"}, "f", "character '*'"},
        rule_case{"control_character", {"d/tab\tname"}, {"d"}, "d/tab\\x09name", "control character"},
        rule_case{"trailing_dot", {"f"}, {"f=name."}, "f", "ending in a dot or a space"},
        rule_case{"trailing_space", {"d/dir /x"}, {"d"}, "d/dir /x", "ending in a dot or a space"},
        rule_case{"device_name", {"f"}, {"f=CON"}, "f", "reserved device name"},
        rule_case{"device_name_any_case_with_extension", {"d/Com9.tar.gz"}, {"d"}, "d/Com9.tar.gz",
                  "reserved device name"},
        rule_case{"device_name_before_spaces", {"f"}, {"f=data/lpt1 .txt"}, "f", "reserved device name"},
        rule_case{"console_input", {"f"}, {"f=CONIN$"}, "f", "reserved device name"},
        rule_case{"console_output_with_extension", {"f"}, {"f=data/conout$.txt"}, "f", "reserved device name"},
        rule_case{"clock", {"f"}, {"f=Clock$"}, "f", "reserved device name"},
        rule_case{"com_zero", {"f"}, {"f=COM0"}, "f", "reserved device name"},
        rule_case{"lpt_zero_with_extension_in_a_directory", {"d/lpt0.log"}, {"d"}, "d/lpt0.log",
                  "reserved device name"},
        rule_case{"com_superscript_one", {"f"}, {"f=COM" + SUPERSCRIPT_ONE}, "f", "reserved device name"},
        rule_case{"com_superscript_two_as_a_directory", {"f"}, {"f=com" + SUPERSCRIPT_TWO + "/x.txt"}, "f",
                  "reserved device name"},
        rule_case{"lpt_superscript_three_with_extension", {"f"}, {"f=LPT" + SUPERSCRIPT_THREE + ".txt"}, "f",
                  "reserved device name"},
        rule_case{"component_too_long", {"f"}, {"f=d/" + std::string(MAX_COMPONENT_UNITS + 1, 'c')}, "f",
                  "has a component longer than 255 UTF-16 code units (256)"},
        rule_case{"component_too_long_in_code_units", {"f"}, {"f=" + repeated("\xF0\x9F\x98\x80", 128)}, "f",
                  "has a component longer than 255 UTF-16 code units (256)"},
        rule_case{"drive_relative", {"f"}, {"f=x:y"}, "f", "contains the character ':', which names a drive or a stream"},
        rule_case{"too_long", {"f"}, {"f=" + LONGEST_NAME + "n"}, "f", "longer than 1023 UTF-16 code units"},
        rule_case{"too_long_with_directory", {"d/abc"}, {"d=" + LONGEST_NAME.substr(3)}, "d/abc",
                  "longer than 1023"},
        rule_case{"backslash_in_file_name", {"d/a\\b"}, {"d"}, "d/a\\b", "backslash inside a file name"},
        rule_case{"not_utf8", {"d/\xff.txt"}, {"d"}, "d/", "not valid UTF-8"},
        rule_case{"same_name_twice", {"f", "g"}, {"f=x", "g=x"}, "g", "already taken by"},
        rule_case{"file_then_directory", {"f", "g"}, {"f=x", "g=x/y"}, "g", "as a directory"},
        rule_case{"directory_then_file", {"f", "g"}, {"f=x/y", "g=x"}, "g", "is a directory for"},
        rule_case{"application_is_a_directory", {"app.dll/x"}, {}, "app.dll", "must be a regular file"},
        rule_case{"missing_input", {}, {"gone"}, "gone", "no such file or directory"}),
    [](const ::testing::TestParamInfo<rule_case>& info) { return std::string(info.param.label); });

// The emoji takes four bytes, one code point and two units, so the three ways of counting give
// different answers near the limit.
TEST_F(packer, counts_the_name_limit_in_utf16_code_units) {
    write_file(inputs / "app.dll", "");
    write_file(inputs / "f", "");
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two code units
    // 1021 letters and two units make exactly 1023. In UTF-8 the same name has 1025 bytes, so a
    // packer that counted bytes would refuse it.
    const run_result fits = pack_payload("fits.payload", {"app.dll", "f=" + LONGEST_NAME.substr(2) + emoji});
    ASSERT_EQ(fits.exit_code, 0) << fits.err;
    const std::vector<payload_entry> entries = parse_payload(read_file(outputs / "fits.payload"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name.size(), MAX_NAME_UNITS);

    // 1022 letters and two units make 1024, one too many. Counted in characters it would be 1023
    // and pass, which is the mistake this half would catch.
    const run_result over = pack_payload("over.payload", {"app.dll", "f=" + LONGEST_NAME.substr(1) + emoji});
    EXPECT_EQ(over.exit_code, 2);
    EXPECT_NE(over.err.find("longer than 1023"), std::string::npos) << over.err;
}

// Companion of the test for whole names: the limit applies to the part between separators, and the
// directory in front must not be counted towards it.
TEST_F(packer, counts_the_component_limit_in_utf16_code_units) {
    write_file(inputs / "app.dll", "");
    write_file(inputs / "f", "");
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two code units
    // The component is one letter and 127 pairs, 1 + 254 = 255 units, the most that is allowed,
    // though it takes 509 bytes in UTF-8.
    const run_result fits = pack_payload("fits.payload", {"app.dll", "f=d/x" + repeated(emoji, 127)});
    ASSERT_EQ(fits.exit_code, 0) << fits.err;
    const std::vector<payload_entry> entries = parse_payload(read_file(outputs / "fits.payload"));
    ASSERT_EQ(entries.size(), 2u);
    // Two units are added for the "d" and the backslash that stand before the component.
    EXPECT_EQ(entries[1].name.size(), 2 + MAX_COMPONENT_UNITS);

    // One more letter gives 2 + 254 = 256 units, while the component is just 129 characters long.
    const run_result over = pack_payload("over.payload", {"app.dll", "f=d/xy" + repeated(emoji, 127)});
    EXPECT_EQ(over.exit_code, 2);
    EXPECT_NE(over.err.find("component longer than 255 UTF-16 code units (256)"), std::string::npos) << over.err;
}

// Files and arguments that lead to two payload names equal apart from case. On the disk of a
// case-sensitive host they are two files; on Windows they would be one.
struct case_clash {
    const char* label;
    std::vector<std::string> files;
    std::vector<std::string> arguments;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const case_clash& row, std::ostream* out) { *out << row.label; }

// Keeps these rows apart from the naming rules, because the message here names two inputs and the
// test looks for the relation between them.
class case_insensitive : public packer, public ::testing::WithParamInterface<case_clash> {};

// Checked by the wording of the relation and not by the names, since either of the two may be the
// one reported.
TEST_P(case_insensitive, refuses_names_that_differ_only_in_case) {
    write_file(inputs / "app.dll", "");
    for (const std::string& file : GetParam().files) write_file(inputs / file, "");
    std::vector<std::string> arguments = {"app.dll"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    const run_result result = pack_payload("app.payload", arguments);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
    EXPECT_NE(result.err.find("differs only in case from"), std::string::npos) << result.err;
    EXPECT_EQ(output_listing(), std::vector<std::string>{});
}

// Contents of a packed directory land at the top of the payload when no name is given, so
// other/APP.DLL meets app.dll and Readme.txt meets d/README.TXT. The last two rows need case rules
// beyond ASCII, for accented Latin and for Cyrillic letters; in the Cyrillic one the names differ
// in a directory component, with the same file name x below.
INSTANTIATE_TEST_SUITE_P(
    clashes, case_insensitive,
    ::testing::Values(case_clash{"ascii_files", {"Readme.txt", "d/README.TXT"}, {"Readme.txt", "d"}},
                      case_clash{"application_library", {"other/APP.DLL"}, {"other"}},
                      case_clash{"accented", {"a/\xC3\xA9t\xC3\xA9", "b/\xC3\x89T\xC3\x89"}, {"a", "b"}},
                      case_clash{"cyrillic_in_a_directory", {"a/\xD0\xB4/x", "b/\xD0\x94/x"}, {"a", "b"}}),
    [](const ::testing::TestParamInfo<case_clash>& info) { return std::string(info.param.label); });

// Covers names beyond ASCII, several directory levels, empty files and a renamed directory in one
// payload, because the order of the entries depends on how these mix.
TEST_F(packer, packs_non_ascii_names_nested_directories_and_empty_files) {
    write_file(inputs / "app.dll", "library");
    // Created out of order; U+FF21 sorts before U+1F600 by code point, after it by UTF-16 unit.
    write_file(inputs / "tree" / "\xF0\x9F\x98\x80.txt", "smile");
    write_file(inputs / "tree" / "\xEF\xBC\xA1.txt", "");
    // The content starts with a zero byte, so its length is passed explicitly; a payload writer
    // that treated contents as C strings would lose it.
    write_file(inputs / "tree" / "\xC3\xA9t\xC3\xA9" / "deep" / "er" / "n\xC3\xB8.bin", std::string("\0\1\2", 3));
    write_file(inputs / "tree" / "empty" / "nothing", "");
    write_file(inputs / "tree" / "a.txt", "first");
    write_file(inputs / "single", "one");
    // The name after "=" replaces "tree" and has two levels itself, which become the front part of
    // the names below it.
    const run_result result = pack_payload("tree.payload", {"app.dll", "tree=data/\xE6\x97\xA5\xE6\x9C\xAC", "single"});
    ASSERT_EQ(result.exit_code, 0) << result.err;

    // Inputs keep their order on the command line, and the files within a directory are sorted. By
    // UTF-16 units the emoji, which starts with 0xD83D, would come before 0xFF21; the expected
    // order has it last. A directory without files of its own adds no entry, so the tree is known
    // from its files' names alone.
    const std::vector<payload_entry> expected = {
        {u"app.dll", "library"},
        {u"data\\\u65E5\u672C\\a.txt", "first"},
        {u"data\\\u65E5\u672C\\empty\\nothing", ""},
        {u"data\\\u65E5\u672C\\\u00E9t\u00E9\\deep\\er\\n\u00F8.bin", std::string("\0\1\2", 3)},
        {u"data\\\u65E5\u672C\\\uFF21.txt", ""},
        {u"data\\\u65E5\u672C\\\U0001F600.txt", "smile"},
        {u"single", "one"},
    };
    const std::vector<payload_entry> entries = parse_payload(read_file(outputs / "tree.payload"));
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(entries[i].name == expected[i].name) << "entry " << i;
        EXPECT_EQ(entries[i].content, expected[i].content) << "entry " << i;
    }
}

// The order in which a directory is read depends on the file system and on how its files were
// made, so the packer's sorting is put to the test by two directories filled in opposite orders.
TEST_F(packer, gives_the_same_bytes_for_the_same_inputs) {
    const std::vector<std::string> names = {"z", "b/y", "a", "b/a", "C", "b/c/d"};
    for (const std::string& name : names) write_file(inputs / "one" / name, name);
    // Same names and contents as in "one", written from last to first. The directory's own name
    // differs and must not show in the payload, because the files are named from inside it.
    for (auto name = names.rbegin(); name != names.rend(); ++name) write_file(inputs / "two" / *name, *name);
    write_file(inputs / "app.dll", "library");
    const run_result first = pack_payload("first", {"app.dll", "one"});
    const run_result second = pack_payload("second", {"app.dll", "two"});
    const run_result third = pack_payload("third", {"app.dll", "one"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(second.exit_code, 0) << second.err;
    ASSERT_EQ(third.exit_code, 0) << third.err;
    // The first payload is the reference for both others: the second compares a different creation
    // order, the third a plain repetition.
    const std::string bytes = read_file(outputs / "first");
    EXPECT_EQ(bytes, read_file(outputs / "second"));
    EXPECT_EQ(bytes, read_file(outputs / "third"));
    // One entry per name and one for app.dll. This also rules out that three equally wrong,
    // shorter payloads pass as equal.
    EXPECT_EQ(parse_payload(bytes).size(), names.size() + 1);
    EXPECT_EQ(first.err, "") << "no progress without a terminal";
}

// A compressed payload read back: its index, its block table and its frames, each decoded by
// libzstd on its own, every field checked against its end; fails the test on a fault.
struct compressed_contents {
    // Names with their uncompressed sizes, in payload order. Offsets are not stored; a file starts
    // where the sizes before it add up to.
    std::vector<std::pair<std::u16string, std::uint64_t>> index;
    // Uncompressed size of the blocks in the order of the block table. Their sum has to equal the
    // sum of the sizes in the index.
    std::vector<std::uint64_t> raw_sizes;
    std::string decoded;  // the blocks' bytes, back to back
};

compressed_contents parse_compressed_payload(const std::string& bytes) {
    compressed_contents contents;
    // Reads through at(), which throws when it runs past the end; GoogleTest turns the exception
    // into a failure, so the loops below need no bounds checks of their own.
    const auto field = [&](std::size_t at, unsigned width) {
        std::uint64_t value = 0;
        for (unsigned i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
        return value;
    };
    EXPECT_EQ(bytes.substr(0, 3), "QJZ");
    std::size_t at = 3;
    // Unlike the plain payload, the index holds a name and a size with no content between entries;
    // the contents come together in the frames behind it. An empty name ends the index here as
    // well.
    for (;;) {
        std::u16string name;
        for (; field(at, 2) != 0; at += 2) name += static_cast<char16_t>(field(at, 2));
        at += 2;
        if (name.empty()) break;
        contents.index.emplace_back(name, field(at, 8));
        at += 8;
    }
    const std::uint64_t blocks = field(at, 4);
    // The block count takes 4 bytes and a table row 8, the stored size and then the raw size. With
    // two blocks the first frame starts 4 + 16 = 20 bytes after the end of the index.
    std::size_t frame = at + 4 + blocks * 8;
    for (std::uint64_t block = 0; block < blocks; ++block) {
        const std::uint64_t stored = field(at + 4 + block * 8, 4), raw = field(at + 8 + block * 8, 4);
        contents.raw_sizes.push_back(raw);
        ZSTD_frameHeader header{};
        // Zero means that the header was read completely; a positive result asks for more bytes
        // and an error is a very large number, so one comparison covers both.
        EXPECT_EQ(ZSTD_getFrameHeader(&header, bytes.data() + frame, stored), 0u) << "block " << block;
        EXPECT_EQ(header.frameContentSize, raw) << "block " << block;
        // With this flag set, libzstd verifies the content checksum on decoding, so a damaged
        // block gives an error and not wrong bytes.
        EXPECT_EQ(header.checksumFlag, 1u) << "block " << block;
        std::string decoded(raw, '\0');
        // Decodes exactly the stored bytes of one block, which works only if a frame does not lean
        // on the one before it. The result is the number of bytes written or an error code, and
        // neither a short block nor an error equals raw.
        EXPECT_EQ(ZSTD_decompress(decoded.data(), raw, bytes.data() + frame, stored), raw) << "block " << block;
        contents.decoded += decoded;
        frame += stored;
    }
    // Equality covers both directions: a stored size that is too large runs past the end, one that
    // is too small leaves bytes over.
    EXPECT_EQ(frame, bytes.size()) << "bytes after the last frame";
    return contents;
}

// Checks the compressed form in three respects: the order of the files, the cutting into blocks
// without regard to file borders, and the same bytes from repeated runs.
TEST_F(packer, compresses_the_files_into_checked_blocks_grouped_by_extension) {
    // A fixed seed gives the same noise in each run of the test. Random bytes hardly compress, so
    // this file keeps its size in the frames and must fill more than one block.
    std::mt19937 generator(7);
    std::string noise(17 * 1024 * 1024 + 5, '\0');  // a file larger than a block
    for (char& byte : noise) byte = static_cast<char>(generator());
    write_file(inputs / "app.dll", "library");
    write_file(inputs / "tree" / "b.txt", repeated("text ", 1000));
    write_file(inputs / "tree" / "big.bin", noise);
    write_file(inputs / "tree" / "c.DLL", "a second library");
    write_file(inputs / "tree" / "d.txt", "");
    write_file(inputs / "tree" / "README", "no extension");
    const run_result result = pack_payload("compressed.payload", {"--compress=1", "app.dll", "tree"});
    ASSERT_EQ(result.exit_code, 0) << result.err;

    // The application library stays first. The others are ordered by extension, none before bin
    // before dll before txt, and then by name. The capital letters of c.DLL matter: compared byte
    // by byte, "DLL" would sort ahead of "bin".
    const std::vector<std::pair<std::u16string, std::string>> expected = {
        {u"app.dll", "library"}, {u"README", "no extension"}, {u"big.bin", noise},
        {u"c.DLL", "a second library"}, {u"b.txt", repeated("text ", 1000)}, {u"d.txt", ""}};
    const std::string bytes = read_file(outputs / "compressed.payload");
    const compressed_contents contents = parse_compressed_payload(bytes);
    ASSERT_EQ(contents.index.size(), expected.size());
    // Rebuilds the byte stream that the blocks should decode to, in the order of the index.
    std::string files;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(contents.index[i].first == expected[i].first) << "entry " << i;
        EXPECT_EQ(contents.index[i].second, expected[i].second.size()) << "entry " << i;
        files += expected[i].second;
    }
    // The files add up to 17,830,832 bytes. The first block takes 16 MiB (16,777,216), so it ends
    // in the middle of big.bin, and the second holds the remaining 1,053,616 bytes.
    EXPECT_EQ(contents.raw_sizes, (std::vector<std::uint64_t>{16 * 1024 * 1024, files.size() - 16 * 1024 * 1024}));
    EXPECT_TRUE(contents.decoded == files) << "the blocks do not decode to the files";
    // The saving comes almost entirely from b.txt, 5,000 bytes of one repeated word; it has to
    // outweigh the frame headers and the two tables.
    EXPECT_LT(bytes.size(), files.size());

    // The same bytes again: the frames do not depend on the threads that made them.
    const run_result again = pack_payload("again.payload", {"--compress=1", "app.dll", "tree"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(read_file(outputs / "again.payload") == bytes);
}

// A link is packed as what it leads to, under the link's own name. A walk that follows links would
// go round for ever in a directory that contains itself, so the second half makes one.
TEST_F(packer, follows_symbolic_links_and_refuses_loops) {
    write_file(inputs / "app.dll", "");
    write_file(inputs / "elsewhere" / "inside", "target");
    write_file(inputs / "tree" / "plain", "plain");
    fs::create_symlink(inputs / "elsewhere", inputs / "tree" / "linked_directory");
    fs::create_symlink(inputs / "tree" / "plain", inputs / "tree" / "linked_file");
    const run_result result = pack_payload("links.payload", {"app.dll", "tree"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::vector<payload_entry> entries = parse_payload(read_file(outputs / "links.payload"));
    // The library, then linked_directory\inside, linked_file and plain in sorted order. The linked
    // directory is entered, and no entry stands for the link itself.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_TRUE(entries[1].name == u"linked_directory\\inside" && entries[1].content == "target");
    EXPECT_TRUE(entries[2].name == u"linked_file" && entries[2].content == "plain");

    // Added after the first pack, because with it the tree can no longer be packed at all. It
    // leads from inside tree back to tree.
    fs::create_symlink(inputs / "tree", inputs / "tree" / "loop");
    const run_result loop = pack_payload("loop.payload", {"app.dll", "tree"});
    EXPECT_EQ(loop.exit_code, 2);
    EXPECT_NE(loop.err.find("a directory that contains it"), std::string::npos) << loop.err;
}

// A command line that must fail and a fragment of its message. The options include the inputs too,
// since some rows need a different application library or several inputs.
struct failure_case {
    const char* label;
    std::vector<std::string> options;  // before the inputs
    const char* message;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const failure_case& row, std::ostream* out) { *out << row.label; }

// Shares one set of prepared bad files among the rows; a row picks the ones it needs by name.
class failure : public packer, public ::testing::WithParamInterface<failure_case> {};

// Every failure leaves the output directory as it was: an earlier output untouched, no
// temporary file beside it.
TEST_P(failure, leaves_no_output_behind) {
    const failure_case& row = GetParam();
    fs::create_directories(inputs / "tree");
    // A link whose target does not exist. It sits in a directory of its own, so it affects the
    // single row that packs tree.
    fs::create_symlink(inputs / "nowhere", inputs / "tree" / "dangling");
    // Stands where the packer wants to write. A failing run must leave these exact bytes, which
    // shows that the old file is not opened or truncated before the new one is complete.
    write_file(outputs / "app.exe", "earlier output");
    {
        // The inner block closes the stream, so the file exists on disk before resize_file extends
        // it.
        std::ofstream huge(inputs / "huge.dll", std::ios::binary);
    }
    // The fixed parts are subtracted from the limit: 3 bytes of letters, 2 of end marker, and for
    // the entry nine 16-bit units ("huge.dll" and its zero) and an 8-byte size. One byte is added
    // back, so the payload is over the limit by exactly one.
    fs::resize_file(inputs / "huge.dll", MAX_PAYLOAD_BYTES - 3 - 2 - (2 * 9 + 8) + 1);  // sparse
    write_file(inputs / "text.ico", "not an icon at all");
    // A correct icon header, type 1, with a count of zero. The length is spelled out because the
    // header begins with a zero byte.
    write_file(inputs / "empty.ico", std::string("\0\0\1\0\0\0", 6));
    // One directory entry whose 40-byte image would start past the end of the file.
    write_file(inputs / "cut.ico", std::string("\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0\x28\0\0\0\x16\1\0\0", 22));
    // One well-formed image of 5 MiB: more than the room that the image keeps for resources.
    write_file(inputs / "huge.ico", std::string("\0\0\1\0\1\0\0\0\0\0\1\0\x20\0\0\0\x50\0\x16\0\0\0", 22) +
                                        std::string(5 * 1024 * 1024, 'i'));
    std::vector<std::string> arguments = {"-o", (outputs / "app.exe").native()};
    for (std::string option : row.options) {
        // A word without a slash or a leading dash means a file prepared under in/, so "text.ico"
        // gets its full path; fixture paths contain slashes and pass unchanged. The compiler name
        // in one row is rewritten as well, without effect, because its option is refused.
        if (option[0] != '-' && option.find('/') == std::string::npos) option = (inputs / option).native();
        arguments.push_back(option);
    }
    const run_result result = pack(arguments);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
    EXPECT_EQ(output_listing(), std::vector<std::string>{"app.exe"});
    EXPECT_EQ(read_file(outputs / "app.exe"), "earlier output");
}

// Boundary rows sit one step outside what is accepted: levels 0 and 20 round the range 1 to 19,
// 65536 for a version number that has to fit 16 bits, five numbers where four are the most. Two
// options that are no longer in use get an answer of their own, so that an old build script learns
// why it stopped working. Messages are given as fragments, mostly because the full text contains
// the scratch path.
INSTANTIATE_TEST_SUITE_P(
    failures, failure,
    ::testing::Values(
        failure_case{"unreadable_file",
                     {"--payload-only", FIXTURES / "app_library.dll", "tree"}, "symbolic link to nothing"},
        // The kernel reports size 0 for it and then gives its text: a file that grows while read.
        failure_case{"file_grows_while_read", {"--payload-only", "--no-check-export", "/proc/version"},
                     "/proc/version: grew while it was being packed"},
        failure_case{"no_launcher_image", {"--launcher-image", "/nonexistent", FIXTURES / "app_library.dll"},
                     "/nonexistent: no launcher image here"},
        failure_case{"launcher_image_not_pe", {"--launcher-image", "text.ico", FIXTURES / "app_library.dll"},
                     "text.ico: not a launcher image: no DOS header"},
        failure_case{"launcher_image_without_payload_section",
                     {"--launcher-image", FIXTURES / "program.exe", FIXTURES / "app_library.dll"},
                     "program.exe: not a launcher image: its last section is not the payload"},
        failure_case{"retired_compiler_option", {"--cxx", "g++", FIXTURES / "app_library.dll"},
                     "--cxx is no longer needed: the packer writes the executable without a compiler"},
        failure_case{"retired_library_option", {"--launcher-lib=/lib", FIXTURES / "app_library.dll"},
                     "--launcher-lib is no longer needed"},
        failure_case{"payload_over_the_limit", {"--no-check-export", "huge.dll"},
                     "bytes (4 GiB - 16 MiB) that an executable can hold"},
        failure_case{"not_a_library", {FIXTURES / "program.exe"}, "is not a DLL"},
        failure_case{"icon_not_an_icon", {"--icon", "text.ico", FIXTURES / "app_library.dll"},
                     "text.ico: not an .ico file: no icon header"},
        failure_case{"icon_without_images", {"--icon", "empty.ico", FIXTURES / "app_library.dll"},
                     "not an .ico file: it holds no image"},
        failure_case{"icon_image_outside", {"--icon", "cut.ico", FIXTURES / "app_library.dll"},
                     "not an .ico file: image 1 lies outside the file"},
        failure_case{"icon_missing", {"--icon", "absent.ico", FIXTURES / "app_library.dll"},
                     "the icon cannot be read"},
        failure_case{"icon_larger_than_the_resource_room", {"--icon", "huge.ico", FIXTURES / "app_library.dll"},
                     "bytes that the launcher image holds"},
        failure_case{"version_unknown_key", {"--version-info=Colour=blue", FIXTURES / "app_library.dll"},
                     "--version-info Colour: unknown key"},
        failure_case{"version_without_value", {"--version-info=ProductName", FIXTURES / "app_library.dll"},
                     "expected KEY=VALUE"},
        failure_case{"version_not_numbers", {"--version-info=FileVersion=1.2.x", FIXTURES / "app_library.dll"},
                     "1.2.x is not a version of one to four numbers"},
        failure_case{"version_number_too_large",
                     {"--version-info=ProductVersion=1.65536", FIXTURES / "app_library.dll"},
                     "is not a version of one to four numbers"},
        failure_case{"version_five_numbers", {"--version-info=FileVersion=1.2.3.4.5", FIXTURES / "app_library.dll"},
                     "is not a version of one to four numbers"},
        failure_case{"version_given_twice",
                     {"--version-info=ProductName=a", "--version-info=ProductName=b", FIXTURES / "app_library.dll"},
                     "--version-info ProductName: given twice"},
        failure_case{"compression_level_zero", {"--compress=0", FIXTURES / "app_library.dll"},
                     "--compress takes a level from 1 to 19, not '0'"},
        failure_case{"compression_level_above_the_highest", {"--compress=20", FIXTURES / "app_library.dll"},
                     "--compress takes a level from 1 to 19, not '20'"},
        failure_case{"compression_level_not_a_number", {"--compress=max", FIXTURES / "app_library.dll"},
                     "--compress takes a level from 1 to 19, not 'max'"},
        failure_case{"version_control_character",
                     {"--version-info=FileDescription=tab\there", FIXTURES / "app_library.dll"},
                     "holds a control character"}),
    [](const ::testing::TestParamInfo<failure_case>& info) { return std::string(info.param.label); });

// A candidate for the application library with the reason for its refusal. An empty message marks
// the row that must be accepted, the control for the others.
struct library_case {
    const char* label;
    std::string file;     // under the fixtures, or a crafted file under in/
    const char* message;  // empty: accepted
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const library_case& row, std::ostream* out) { *out << row.label; }

// These rows leave the export check on, unlike most payload tests in this file.
class library_check : public packer, public ::testing::WithParamInterface<library_case> {};

TEST_P(library_check, accepts_only_a_64_bit_library_with_run_code) {
    const library_case& row = GetParam();
    const std::string dll = read_file(FIXTURES / "app_library.dll");
    write_file(inputs / "text.dll", "MZ, but only text");
    // The first 256 bytes of a real DLL. The start of its PE header is still there, so the
    // complaint must be about damage and not about a file of another kind.
    write_file(inputs / "cut.dll", dll.substr(0, 0x100));
    // A file of that name among the fixtures is preferred; otherwise the row means one of the two
    // crafted files just written.
    const fs::path file = fs::exists(FIXTURES / row.file) ? FIXTURES / row.file : inputs / row.file;
    // Calls pack directly, because pack_payload would add --no-check-export and switch off the
    // very check under test.
    const run_result result = pack({"--payload-only", "-o", (outputs / "app.payload").native(), file.native()});
    // For the accepted row the exit status is the whole test; standard error is shown if it fails
    // but is not compared.
    if (*row.message == '\0') {
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return;
    }
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
    EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
    EXPECT_EQ(output_listing(), std::vector<std::string>{});
}

// The refusals go from content to form: a sound DLL that lacks the export, a sound image that is a
// program, text that begins with MZ and has no PE header, and a DLL cut off within its headers.
INSTANTIATE_TEST_SUITE_P(
    libraries, library_check,
    ::testing::Values(library_case{"with_run_code", "app_library.dll", ""},
                      library_case{"without_run_code", "other_library.dll", "does not export run_code"},
                      library_case{"a_program", "program.exe", "is not a DLL"},
                      library_case{"not_pe", "text.dll", "no PE header"},
                      library_case{"cut_short", "cut.dll", "is damaged"}),
    [](const ::testing::TestParamInfo<library_case>& info) { return std::string(info.param.label); });

// The counterpart of the library check: a plain text file is accepted as the application library,
// because pack_payload passes --no-check-export.
TEST_F(packer, skips_the_library_check_when_asked) {
    write_file(inputs / "text.dll", "not a library");
    const run_result result = pack_payload("app.payload", {"text.dll"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

// Measures the peak memory of the packer on a file four times as large as the memory it is
// allowed. Reading the file whole would need 128 MiB and exceed the 32 MiB limit at once.
TEST_F(packer, streams_contents_without_holding_them) {
    constexpr std::uintmax_t CONTENT_BYTES = 128 * 1024 * 1024;
    constexpr long MEMORY_LIMIT_KIB = 32 * 1024;
    {
        std::ofstream large(inputs / "large.dll", std::ios::binary);
    }
    // Extending an empty file makes it sparse, so the test gets a large input without writing 128
    // MiB first.
    fs::resize_file(inputs / "large.dll", CONTENT_BYTES);
    const run_result result = pack_payload("large.payload", {"large.dll"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Besides the content there are 3 bytes of letters, ten 16-bit units for "large.dll" and its
    // zero, 8 bytes of size and the 2-byte end marker: 33 bytes in total.
    EXPECT_EQ(fs::file_size(outputs / "large.payload"), CONTENT_BYTES + 3 + 2 * 10 + 8 + 2);
    // Taken from the child's ru_maxrss, which Linux gives in KiB, so both sides have the same
    // unit.
    EXPECT_LT(result.max_resident_kib, MEMORY_LIMIT_KIB);
}

TEST_F(packer, tells_its_limit_and_version) {
    const run_result help = pack({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    // The number is formed from the constant in limits.h, so the help text has to follow when the
    // limit changes.
    EXPECT_NE(help.out.find(std::to_string(MAX_PAYLOAD_BYTES) + " bytes"), std::string::npos) << help.out;
    const run_result version = pack({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, std::string("tarven-pack ") + TARVEN_VERSION + "\n");
}

// objdump -h lines of the sections: "Idx Name Size VMA LMA File-off Align", then the flags.
std::vector<std::pair<std::string, std::string>> sections_of(const fs::path& scratch, const fs::path& image) {
    // Runs objdump on an image and pairs the line of a section with the line of flags beneath it.
    // The pairs keep the order of the section table, which lets a caller take the last one as the
    // last section.
    const run_result dump = run(scratch, TARVEN_TEST_OBJDUMP, {"-h", image.native()});
    EXPECT_EQ(dump.exit_code, 0) << dump.err;
    std::vector<std::pair<std::string, std::string>> sections;
    const std::vector<std::string> lines = lines_of(dump.out);
    // Stops one line early because the flags are read from i + 1.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        char name[64];
        unsigned index = 0;
        // A section line starts with its index, a number, followed by the name. Titles and flag
        // lines start with a word, fail on the %u and are skipped. The width 63 leaves room for
        // the terminator in name.
        if (std::sscanf(lines[i].c_str(), " %u %63s", &index, name) == 2) {
            sections.emplace_back(lines[i], lines[i + 1]);
        }
    }
    return sections;
}

// Compares the executable with a payload written on its own from the same inputs, so the test
// needs no knowledge of the payload format.
TEST_F(packer, writes_a_launcher_with_its_payload_last_and_read_only) {
    write_file(inputs / "data" / "text" / "message.txt", "hello");
    const fs::path library = FIXTURES / "app_library.dll";
    const std::vector<std::string> inputs_given = {library.native(), (inputs / "data").native()};
    std::vector<std::string> arguments = {"-o", (outputs / "app.exe").native()};
    arguments.insert(arguments.end(), inputs_given.begin(), inputs_given.end());
    const run_result linked = pack(arguments);
    ASSERT_EQ(linked.exit_code, 0) << linked.err;

    const auto sections = sections_of(scratch, outputs / "app.exe");
    ASSERT_FALSE(sections.empty());
    const auto& [last, flags] = sections.back();
    // The blanks on both sides make the whole name match and not part of a longer one.
    EXPECT_NE(last.find(" .payload "), std::string::npos) << last;
    EXPECT_NE(flags.find("READONLY"), std::string::npos) << flags;
    // The payload is data: the section must carry no code flag, in addition to being read-only.
    EXPECT_EQ(flags.find("CODE"), std::string::npos) << flags;

    // Same inputs in the same order as for the executable; another order would give other bytes
    // and the search below would fail.
    std::vector<std::string> payload_only = {"--payload-only", "-o", (outputs / "app.payload").native()};
    payload_only.insert(payload_only.end(), inputs_given.begin(), inputs_given.end());
    ASSERT_EQ(pack(payload_only).exit_code, 0);
    const std::string image = read_file(outputs / "app.exe");
    const std::string payload = read_file(outputs / "app.payload");
    EXPECT_NE(image.find(payload), std::string::npos) << "the payload is embedded as it is";

    // Index 1 is the value after -o, so the second run differs from the first in nothing but its
    // output path.
    arguments[1] = (outputs / "again.exe").native();
    ASSERT_EQ(pack(arguments).exit_code, 0);
    EXPECT_TRUE(read_file(outputs / "again.exe") == image) << "the same inputs give the same executable";
}

// The PE checksum as the loader computes it: 16-bit words with end-around carry, the field
// itself as zero, plus the file length.
std::uint32_t pe_checksum_of(const std::string& image, std::size_t field) {
    std::uint64_t sum = 0;
    // Takes the file two bytes at a time; when the length is odd, the last byte is padded with
    // zero to a full word.
    for (std::size_t i = 0; i < image.size(); i += 2) {
        std::uint32_t word = 0;
        for (std::size_t k = 0; k < 2 && i + k < image.size(); ++k) {
            const std::size_t at = i + k;
            // Leaves out the checksum's own four bytes by reading them as zero. The result can
            // then be compared with the value stored there.
            const unsigned char byte = at >= field && at < field + 4 ? 0 : static_cast<unsigned char>(image[at]);
            word |= static_cast<std::uint32_t>(byte) << (8 * k);
        }
        sum += word;
        // Adds the carry out of 16 bits back in at the bottom: 0x1FFFE becomes 0xFFFE + 1 =
        // 0xFFFF, so after this line the sum fits in 16 bits again.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint32_t>(sum + image.size());
}

// Builds the value from its highest byte down. Where the tests need a 16-bit field they read four
// bytes and mask with 0xFFFF, which needs two more bytes to exist behind the field.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// A payload big enough to be worth mapping starts on a page boundary of the file, so that the
// loader maps it instead of reading it; the checksum follows the move. Small ones stay put.
TEST_F(packer, moves_a_large_payload_to_a_page_boundary_of_the_file) {
    write_file(inputs / "big" / "data.bin", std::string(200 * 1024, 'x') + "end");
    write_file(inputs / "small" / "note.txt", "small");
    // Both sizes go through the same checks apart from the alignment: about 200 KiB for the one
    // that is worth moving, five bytes for the one that is not. Two output names keep both images
    // for the listing at the end.
    for (const char* set : {"big", "small"}) {
        SCOPED_TRACE(set);
        const fs::path image_path = outputs / (std::string(set) + ".exe");
        const run_result linked = pack({"-o", image_path.native(),
                                        (FIXTURES / "app_library.dll").native(), (inputs / set).native()});
        ASSERT_EQ(linked.exit_code, 0) << linked.err;
        const std::string image = read_file(image_path);
        const std::size_t pe = le32(image, 0x3C);
        // The signature and file header take 24 bytes, and the field at pe + 20 tells how long the
        // optional header behind them is; the section table starts right after it.
        const std::size_t sections = pe + 24 + (le32(image, pe + 20) & 0xFFFF);
        const std::size_t count = le32(image, pe + 6) & 0xFFFF;
        // Section headers are 40 bytes long, so the last one is count - 1 steps from the first.
        // Within it, the raw size is at offset 16 and the raw offset at 20.
        const std::size_t last = sections + (count - 1) * 40;
        ASSERT_EQ(image.compare(last, 8, std::string(".payload")), 0);
        const std::uint32_t raw_offset = le32(image, last + 20);
        // The payload ends the file in both cases, so padding put in for the page boundary has to
        // stand in front of it.
        EXPECT_EQ(raw_offset + le32(image, last + 16), image.size());
        if (std::string(set) == "big") {
            EXPECT_EQ(raw_offset % 4096, 0u) << raw_offset;
        } else {
            // A small payload follows the section before it, padded to the file alignment only;
            // it may meet a page boundary by chance, when that section ends on one.
            const std::size_t before = last - 40;
            const std::uint32_t file_alignment = le32(image, pe + 24 + 36);
            const std::uint32_t previous_end = le32(image, before + 20) + le32(image, before + 16);
            // Rounds the end of the previous section up to the file alignment. If it ended at
            // 0x2A10 with an alignment of 0x200, the payload would start at 0x2C00. Equality, not
            // just divisibility, shows that nothing more was added.
            EXPECT_EQ(raw_offset, (previous_end + file_alignment - 1) / file_alignment * file_alignment);
        }
        EXPECT_EQ(image.compare(raw_offset + 8, 3, "QJX"), 0) << "the payload follows its length field";
        const std::size_t checksum_field = pe + 24 + 64;
        // Moving the payload changes both the header and the file length, and both enter the sum,
        // so a checksum computed before the move would be wrong here.
        EXPECT_EQ(le32(image, checksum_field), pe_checksum_of(image, checksum_field));
    }
    EXPECT_EQ(output_listing(), (std::vector<std::string>{"big.exe", "small.exe"}));
}

// Where the output may be written: the table's inputs are made under in/; "{in}" and "{out}"
// stand for in/ and out/ in the arguments.
struct output_case {
    const char* label;
    std::vector<std::string> arguments;
    std::string output;  // the output path that the message names, under {in} or {out}
    std::string rule;    // words of the rule in the message
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const output_case& row, std::ostream* out) { *out << row.label; }

// Adds to the packer fixture the placeholders that a static table needs, because the scratch path
// is not known when the rows are made, and a snapshot of both directories.
class output_place : public packer, public ::testing::WithParamInterface<output_case> {
protected:
    std::string expand(std::string text) const {
        for (const auto& [mark, path] : {std::pair<std::string, fs::path>{"{in}", inputs}, {"{out}", outputs}}) {
            // Replaces a mark until none is left. The loop ends because the scratch path that is
            // put in does not contain a mark itself.
            for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), path.native());
        }
        return text;
    }

    // Every file below in/ and out/ with its bytes, links as links.
    std::map<std::string, std::string> tree() const {
        // The map is ordered by path, so two snapshots can be compared with one another whatever
        // order the directories were read in.
        std::map<std::string, std::string> files;
        for (const fs::path& top : {inputs, outputs}) {
            for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
                // Looks at the link and not at its target. The iterator does not enter linked
                // directories either, so the link from tree to out/ is recorded once and out/ is
                // not listed twice.
                const fs::file_status status = it->symlink_status();
                // A link is recorded by its target, a regular file by its bytes and whatever else
                // there is as a directory, so a file replaced by a link with the same contents
                // would still show.
                files[it->path().native()] = fs::is_symlink(status)     ? "link to " + fs::read_symlink(it->path()).native()
                                             : fs::is_regular_file(status) ? read_file(it->path())
                                                                           : "directory";
            }
        }
        return files;
    }
};

// The output path is refused before anything is written, which the comparison of two snapshots
// proves for inputs and outputs together.
TEST_P(output_place, is_refused_and_every_input_stays_as_it_was) {
    const output_case& row = GetParam();
    write_file(inputs / "app.dll", "application library");
    write_file(inputs / "data.txt", "data");
    write_file(inputs / "app.ico", "icon");
    write_file(inputs / "tree" / "file.txt", "in the tree");
    fs::create_directories(inputs / "tree" / "sub");
    fs::create_directories(inputs / "other");
    // A second name for the same file. Comparing paths cannot reveal that, so the packer has to
    // recognise the file itself.
    fs::create_hard_link(inputs / "data.txt", inputs / "other" / "hard.txt");
    // Packing tree follows this link, which turns out/ into an input directory although its path
    // lies elsewhere.
    fs::create_symlink(outputs, inputs / "tree" / "linked_out");
    fs::create_symlink(inputs / "data.txt", outputs / "link.txt");
    // Taken after the last file and link is in place, so that any later difference comes from the
    // packer.
    const std::map<std::string, std::string> before = tree();
    std::vector<std::string> arguments = {"--payload-only", "--no-check-export"};
    for (const std::string& argument : row.arguments) arguments.push_back(expand(argument));
    const run_result result = pack(arguments);
    EXPECT_EQ(result.exit_code, 2);
    const std::vector<std::string> lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    // The message begins with the output path as it was typed, with "/../" or a final slash still
    // in it, so that the user finds it on the command line.
    EXPECT_EQ(lines[0].rfind("tarven-pack: " + expand(row.output) + ": ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(expand(row.rule)), std::string::npos) << lines[0];
    EXPECT_EQ(tree(), before);
}

// Three ideas stand behind the rows. An output that is the same file as an input is refused
// however it is reached, by another spelling or a hard link. A new file inside a packed directory
// is refused because the next build would take it in; the message names the innermost directory,
// such as tree/sub. Links, directories and paths ending in a slash are refused for what they are,
// even where they do not exist yet, as with {out}/new/.
INSTANTIATE_TEST_SUITE_P(
    outputs, output_place,
    ::testing::Values(
        output_case{"the_application_library", {"-o", "{in}/app.dll", "{in}/app.dll"}, "{in}/app.dll",
                    "is the input {in}/app.dll; the output must not be one of the inputs"},
        output_case{"a_data_file", {"-o", "{in}/data.txt", "{in}/app.dll", "{in}/data.txt"}, "{in}/data.txt",
                    "is the input {in}/data.txt"},
        output_case{"an_input_spelled_with_dot_dot", {"-o", "{in}/tree/../data.txt", "{in}/app.dll", "{in}/data.txt"},
                    "{in}/tree/../data.txt", "is the input {in}/data.txt"},
        output_case{"a_hard_link_to_an_input", {"-o", "{in}/other/hard.txt", "{in}/app.dll", "{in}/data.txt"},
                    "{in}/other/hard.txt", "is the input {in}/data.txt"},
        output_case{"a_file_inside_a_packed_directory",
                    {"-o", "{in}/tree/file.txt", "{in}/app.dll", "{in}/tree=t"}, "{in}/tree/file.txt",
                    "is the input {in}/tree/file.txt"},
        output_case{"the_icon", {"-o", "{in}/app.ico", "--icon", "{in}/app.ico", "{in}/app.dll"}, "{in}/app.ico",
                    "is the input {in}/app.ico"},
        output_case{"a_new_file_in_a_packed_directory", {"-o", "{in}/tree/app.payload", "{in}/app.dll", "{in}/tree"},
                    "{in}/tree/app.payload", "lies inside the input directory {in}/tree, so a later build would pack it"},
        output_case{"a_new_file_in_a_packed_subdirectory",
                    {"-o", "{in}/tree/sub/app.payload", "{in}/app.dll", "{in}/tree"}, "{in}/tree/sub/app.payload",
                    "lies inside the input directory {in}/tree/sub"},
        output_case{"a_directory_that_a_packed_link_leads_to",
                    {"-o", "{out}/app.payload", "{in}/app.dll", "{in}/tree"}, "{out}/app.payload",
                    "lies inside the input directory {in}/tree/linked_out"},
        output_case{"a_symbolic_link_to_an_input", {"-o", "{out}/link.txt", "{in}/app.dll"}, "{out}/link.txt",
                    "is a symbolic link to a file, which is never replaced"},
        output_case{"a_directory", {"-o", "{in}/tree", "{in}/app.dll"}, "{in}/tree", "is a directory, which is never replaced"},
        output_case{"a_path_ending_in_a_slash", {"-o", "{out}/", "{in}/app.dll"}, "{out}/",
                    "ends in '/'; the output must name a file, not a directory"},
        output_case{"a_new_path_ending_in_a_slash", {"-o", "{out}/new/", "{in}/app.dll"}, "{out}/new/",
                    "ends in '/'; the output must name a file"},
        output_case{"the_current_directory", {"-o", "{out}/.", "{in}/app.dll"}, "{out}/.", "is a directory"}),
    [](const ::testing::TestParamInfo<output_case>& info) { return std::string(info.param.label); });

// A file of a special kind at the output path. The words in kind are the packer's, article
// included, because the test puts them into the expected sentence.
struct special_file_case {
    const char* label;
    const char* kind;  // as the message names it
    // Creates the file and returns false when the system does not allow it, which leaves the
    // choice between skipping and failing to the test.
    bool (*make)(const fs::path& path);
    bool privileged;  // needs root
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const special_file_case& row, std::ostream* out) { *out << row.label; }

// Nothing opens the FIFO in this test, and the packer must not either: opening one for writing
// blocks until a reader comes.
bool make_fifo(const fs::path& path) { return mkfifo(path.c_str(), 0644) == 0; }

bool make_character_device(const fs::path& path) {
    return mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;  // the null device's numbers
}

bool make_socket(const fs::path& path) {
    // Binding a local socket to a path creates the file. It stays after the descriptor is closed,
    // so no process has to keep the socket open during the pack.
    const int socket_file = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit the fixed array of sockaddr_un with its terminator, hence >= and not >.
    // The structure was zeroed above, so the byte after the copied path is already zero.
    if (socket_file < 0 || path.native().size() >= sizeof address.sun_path) return false;
    std::copy(path.native().begin(), path.native().end(), address.sun_path);
    const bool bound = bind(socket_file, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(socket_file);
    return bound;
}

// Uses the form of create_symlink that reports through an error code, so that a failure comes back
// as false like in the other makers and does not throw.
bool make_link_to_a_device(const fs::path& path) {
    std::error_code error;
    fs::create_symlink("/dev/null", path, error);
    return !error;
}

// Separate from the refused places, since here the thing at the output path is compared by its
// identity and not by its contents.
class special_output : public packer, public ::testing::WithParamInterface<special_file_case> {};

// A device node or FIFO at the output path was replaced by a regular file: it stays.
TEST_P(special_output, is_refused_by_its_kind_and_stays) {
    const special_file_case& row = GetParam();
    const fs::path output = outputs / "app.exe";
    // Making a device node needs privileges that a test run usually lacks, so that row is skipped
    // without root. A failure of any other maker is a failure of the test.
    if (!row.make(output)) {
        if (row.privileged && geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
        FAIL() << "cannot make the " << row.kind << " at " << output;
    }
    // lstat describes the link itself in the row with a link; stat would look at the device behind
    // it and miss a replaced link.
    struct stat before {};
    ASSERT_EQ(lstat(output.c_str(), &before), 0);
    const run_result result = pack({"-o", output.native(), (FIXTURES / "app_library.dll").native()});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
    // Asks for the whole sentence from the path to the advice, so that the kind, the reason and
    // what to do instead stand together in the one line.
    EXPECT_NE(result.err.find(output.native() + ": is " + row.kind + ", which is never replaced; the output must be "
                              "a regular file or a path that does not exist yet"),
              std::string::npos)
        << result.err;
    struct stat after {};
    ASSERT_EQ(lstat(output.c_str(), &after), 0);
    // The mode includes the file type, the inode tells a surviving node from one made anew, and
    // st_rdev is the device number of a device node.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(output_listing(), std::vector<std::string>{"app.exe"});
}

INSTANTIATE_TEST_SUITE_P(
    kinds, special_output,
    ::testing::Values(special_file_case{"fifo", "a FIFO (named pipe)", make_fifo, false},
                      special_file_case{"character_device", "a character device", make_character_device, true},
                      special_file_case{"socket", "a socket", make_socket, false},
                      special_file_case{"link_to_a_device", "a symbolic link to a character device",
                                        make_link_to_a_device, false}),
    [](const ::testing::TestParamInfo<special_file_case>& info) { return std::string(info.param.label); });

// Checks the permission bits under a umask that is not the common one, so that fixed modes in the
// packer would show.
TEST_F(packer, writes_launchers_executable_under_the_umask_and_payloads_as_data) {
    // The umask is inherited by child processes, so setting it here sets it for both runs of the
    // packer.
    const mode_t previous = umask(027);
    const fs::path output = outputs / "app.exe";
    write_file(output, "an earlier build without the executable bits");
    // The old output has no executable bits. The result must not take over its mode, or a launcher
    // built over this file could not be run on the host.
    fs::permissions(output, fs::perms(0644));
    const run_result linked = pack({"-o", output.native(), (FIXTURES / "app_library.dll").native()});
    const run_result payload = pack({"--payload-only", "-o", (outputs / "app.payload").native(),
                                     (FIXTURES / "app_library.dll").native()});
    // Restored before the first assertion, because a failing ASSERT leaves the function and the
    // umask would stay changed for later tests.
    umask(previous);
    ASSERT_EQ(linked.exit_code, 0) << linked.err;
    ASSERT_EQ(payload.exit_code, 0) << payload.err;
    // 0777 without the bits of 027 leaves 0750 for the launcher; the payload starts from 0666 and
    // keeps 0640.
    EXPECT_EQ(fs::status(output).permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(outputs / "app.payload").permissions(), fs::perms(0640));
    EXPECT_EQ(output_listing(), (std::vector<std::string>{"app.exe", "app.payload"}));
}

// The packer started with every signal at its default action, whatever the test inherited (a
// shell ignores SIGINT for a background job), its output caught in files under scratch.
pid_t start_packer(const fs::path& scratch, const std::vector<std::string>& arguments) {
    // Returns as soon as the process is started, unlike the harness's run, which waits for its
    // end; the signal tests need the moments in between. The caller has to wait for the child.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (scratch / "signal.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (scratch / "signal.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    // An ignored signal stays ignored across exec, so it is put back to its default action; a
    // caught one would be reset in any case.
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    // The mask of blocked signals is inherited too. With SIGTERM blocked in the child, a signal
    // sent by the test would wait and not end it.
    posix_spawnattr_setsigmask(&attributes, &none);
    // The two attributes set above have no effect unless their flags are given here.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> words = {TARVEN_PACK};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, which must therefore neither change nor go out
    // of scope before the spawn.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    // A failure gives -1, and callers must test for it before they send a signal: kill with -1
    // addresses every process that the test is allowed to signal.
    if (posix_spawn(&child, TARVEN_PACK, &actions, &attributes, argv.data(), environ) != 0) child = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// The signal to send. The same number is expected back from the wait status, so the packer has to
// end by the signal itself and not by an exit code of its own.
struct signal_case {
    const char* label;
    int signal_number;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const signal_case& row, std::ostream* out) { *out << row.label; }

// Gives each signal its own scratch directory, so files left by one cannot be blamed on another.
class interrupted : public packer, public ::testing::WithParamInterface<signal_case> {};

// A signal at a random moment of a whole pack (image, resources, payload) either ends
// the packer by that signal with nothing left beside the output, or comes too late and the
// output is complete; no tool goes on writing after the packer has gone.
TEST_P(interrupted, leaves_no_temporary_file_at_any_moment) {
    constexpr int TRIES = 6;
    // A loaded machine can make every drawn moment fall after a run's end; further moments are
    // drawn until one lands inside a run, so the count below measures the packer, not the luck.
    constexpr int MOST_TRIES = 40;
    // Copied once, as the tries below both send it and compare it with the signal that ended the
    // packer.
    const int signal_number = GetParam().signal_number;
    write_file(inputs / "data" / "large.bin", std::string(2 * 1024 * 1024, 'x'));
    const fs::path output = outputs / "app.exe";
    const std::vector<std::string> arguments = {
        "--version-info=ProductName=Interrupted", "-o", output.native(),
        (FIXTURES / "app_library.dll").native(), (inputs / "data").native()};
    // The shorter of two whole runs, so that the moments fall inside a run on a loaded machine.
    int status = 0;
    // A starting value longer than a run can take, so that the first measured time replaces it in
    // std::min.
    std::chrono::microseconds duration = std::chrono::hours(1);
    for (int whole_run = 0; whole_run < 2; ++whole_run) {
        const auto started = std::chrono::steady_clock::now();
        const pid_t whole = start_packer(scratch, arguments);
        ASSERT_GT(whole, 0);
        ASSERT_EQ(wait_bounded(whole, &status), whole);
        // The uninterrupted runs have to succeed first; otherwise the output read below would be
        // no measure of a complete one.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(scratch / "signal.err");
        duration = std::min(duration, std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - started));
    }
    // The reference for outputs found after an interrupted run. Since the same inputs give the
    // same bytes, equality means that the file is complete. It is then removed, so that the tries
    // begin with an empty out/.
    const std::string complete = read_file(output);
    fs::remove(output);

    std::random_device source;
    const unsigned seed = source();
    // Printed with a failure, so that the sequence of moments can be drawn again from the same
    // seed.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> moment(0, duration.count());
    int interrupted_runs = 0;
    // Runs at least 6 tries and at most 40, and goes past 6 only while no run has been
    // interrupted. If the first eight signals come too late and the ninth hits, the loop ends
    // after nine.
    for (int attempt = 0; attempt < MOST_TRIES && (attempt < TRIES || interrupted_runs == 0); ++attempt) {
        const long delay_us = moment(random);
        SCOPED_TRACE("signal after " + std::to_string(delay_us) + " us");
        const pid_t packer_process = start_packer(scratch, arguments);
        ASSERT_GT(packer_process, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        // The child has not been waited for yet, so its number cannot belong to another process;
        // if it has already ended, the signal is simply lost.
        kill(packer_process, signal_number);
        ASSERT_EQ(wait_bounded(packer_process, &status), packer_process);
        // A tool left running would write its file a moment later.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::vector<std::string> left = output_listing();
        // The wait status separates the two permitted outcomes: ended by the signal, or finished
        // before it took effect.
        if (WIFSIGNALED(status)) {
            // Between the rename and the exit, the signal finds the output complete.
            EXPECT_EQ(WTERMSIG(status), signal_number);
            // One complete output or nothing. A temporary file would make the listing longer or
            // give it another name.
            EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"app.exe"}) << left.size() << " files left";
            ++interrupted_runs;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(scratch / "signal.err");
            // A run that was not stopped must have done its whole work, so an empty directory is
            // no excuse here.
            EXPECT_EQ(left, std::vector<std::string>{"app.exe"});
        }
        if (fs::exists(output)) {
            // Applies to both outcomes: the file may appear under its final name only when its
            // contents are finished.
            EXPECT_TRUE(read_file(output) == complete) << "an output is always complete";
        }
        // Clears the way for the next try and does nothing when there is no output.
        fs::remove(output);
    }
    // Without at least one real interruption, the checks above would have passed without testing
    // anything.
    EXPECT_GT(interrupted_runs, 0) << "no signal arrived while the packer ran";
}

// Four signals whose default action ends a process. SIGPIPE is among them because a pack whose
// output is piped to another program can get it when that program goes away.
INSTANTIATE_TEST_SUITE_P(signals, interrupted,
                         ::testing::Values(signal_case{"interrupt", SIGINT}, signal_case{"terminate", SIGTERM},
                                           signal_case{"hang_up", SIGHUP}, signal_case{"broken_pipe", SIGPIPE}),
                         [](const ::testing::TestParamInfo<signal_case>& info) { return std::string(info.param.label); });

// The opposite of the signal tests above: a program started to outlive its terminal must not
// install a handler for a signal that it was told to ignore.
TEST_F(packer, keeps_an_ignored_hang_up_ignored) {
    // Large enough to give the packer work for a while, so that the signal can arrive during the
    // run.
    write_file(inputs / "data" / "large.bin", std::string(64 * 1024 * 1024, 'x'));
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    // Set in the test process itself, because ignored signals pass through a spawn to the child.
    // The old action is saved to be put back.
    sigaction(SIGHUP, &ignore, &previous);
    // As nohup starts it: SIGHUP ignored, which a spawn without SETSIGDEF passes on.
    std::vector<std::string> words = {TARVEN_PACK, "--payload-only", "-o", (outputs / "app.payload").native(),
                                      (FIXTURES / "app_library.dll").native(), (inputs / "data").native()};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, TARVEN_PACK, nullptr, nullptr, argv.data(), environ);
    // Put back directly after the spawn and before its result is checked, so that a failing
    // assertion cannot leave SIGHUP ignored for the tests that follow.
    sigaction(SIGHUP, &previous, nullptr);
    ASSERT_EQ(spawned, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(child, SIGHUP);
    int status = 0;
    ASSERT_EQ(wait_bounded(child, &status), child);
    // A normal exit with 0 is asked for; if the packer had restored the default action or set its
    // own handler, the signal would have ended it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(output_listing(), std::vector<std::string>{"app.payload"});
}

// A version string of a given length, with the message it must lead to. The full message is
// compared, so it includes the number of units that the packer counted.
struct long_version_case {
    const char* label;
    std::string key;
    std::string value;
    std::string message;  // empty: accepted
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const long_version_case& row, std::ostream* out) { *out << row.label; }

// Length is tested apart from the other version faults because one row has to succeed, while the
// failure table expects a refusal in all its rows.
class version_length : public packer, public ::testing::WithParamInterface<long_version_case> {};

// A long value ended in "windres exited with code 1"; the rule is checked before any tool runs.
TEST_P(version_length, is_checked_before_anything_runs) {
    const long_version_case& row = GetParam();
    const fs::path output = outputs / "app.exe";
    const run_result result = pack({"-o", output.native(), "--version-info=" + row.key + "=" + row.value,
                                    (FIXTURES / "app_library.dll").native()});
    // The longest permitted value must give a launcher, which shows that the limit is not drawn
    // too tightly.
    if (row.message.empty()) {
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(output_listing(), std::vector<std::string>{"app.exe"});
        return;
    }
    EXPECT_EQ(result.exit_code, 2);
    // Compares the whole of standard error: one line, with nothing from another program before or
    // after it.
    EXPECT_EQ(result.err, "tarven-pack: " + row.message + "\n");
    EXPECT_EQ(output_listing(), std::vector<std::string>{});
}

// 4096 units are accepted and 4097 refused, so the limit is met from both sides. In the last row
// 2049 characters take two units each, 4098 together; counted as characters they would be well
// within the limit.
INSTANTIATE_TEST_SUITE_P(
    lengths, version_length,
    ::testing::Values(
        long_version_case{"longest", "FileDescription", std::string(4096, 'a'), ""},
        long_version_case{"one_unit_too_long", "FileDescription", std::string(4097, 'a'),
                          "--version-info FileDescription: the value is 4097 UTF-16 code units long; a version "
                          "string holds at most 4096"},
        long_version_case{"far_too_long", "CompanyName", std::string(40000, 'a'),
                          "--version-info CompanyName: the value is 40000 UTF-16 code units long; a version string "
                          "holds at most 4096"},
        long_version_case{"surrogate_pairs_count_twice", "ProductName", repeated("\xF0\x9F\x98\x80", 2049),
                          "--version-info ProductName: the value is 4098 UTF-16 code units long; a version string "
                          "holds at most 4096"}),
    [](const ::testing::TestParamInfo<long_version_case>& info) { return std::string(info.param.label); });

// A pack whose result is larger than the file system it is written to, with enough data to exceed
// it in the given output form.
struct full_disk_case {
    const char* label;
    std::vector<std::string> options;
    // Must be more than the 256 KiB of the small file system, so that the write fails whatever
    // else is added to the data.
    std::size_t data_bytes;
    const char* output;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const full_disk_case& row, std::ostream* out) { *out << row.label; }

// The two ways of writing an output, payload alone and executable, each get a row, as they must
// give the same message on a full disk.
class full_disk : public packer, public ::testing::WithParamInterface<full_disk_case> {};

// A tiny file system, mounted in a mount namespace of the packer's own, so that the machine's
// mounts stay as they are: the message names the output, never the hidden temporary file, and
// the file system is left empty.
TEST_P(full_disk, names_the_output_and_leaves_nothing) {
    const full_disk_case& row = GetParam();
    write_file(inputs / "data.bin", std::string(row.data_bytes, 'x'));
    const fs::path small = scratch / "small";
    fs::create_directories(small);
    const fs::path output = small / row.output;
    // The shell gets the mount point twice. $1 is used for the mount and then dropped by shift, so
    // that "$@" is the packer's command line; $0 is still there for the listing. ls -A shows
    // hidden files too, and the listing runs inside the namespace because the mount cannot be seen
    // from outside. Status 99 tells a failed mount from a failed pack.
    std::string command = "mount -t tmpfs -o size=256k tarven-test \"$1\" || exit 99; shift; \"$@\"; "
                          "echo \"exit=$?\"; ls -A \"${0}\"";
    // -m gives the process its own mounts, and -r makes it root in a user namespace of its own, so
    // that mounting needs no privileges on the machine.
    std::vector<std::string> arguments = {"-m", "-r", "sh", "-c", command, small.native(), small.native(), TARVEN_PACK};
    for (const std::string& option : row.options) arguments.push_back(option);
    arguments.insert(arguments.end(), {"-o", output.native(), (FIXTURES / "app_library.dll").native(),
                                       (inputs / "data.bin").native()});
    const run_result result = run(scratch, "/usr/bin/unshare", arguments);
    // Systems may forbid such namespaces or lack the program, in which case run gives -1. This
    // says nothing about the packer, so the test is skipped.
    if (result.exit_code == 99 || result.exit_code == -1 || result.err.find("unshare:") != std::string::npos) {
        GTEST_SKIP() << "no mount namespace here: " << result.err;
    }
    // The echo prints the packer's status, and ls would print the names that are left on further
    // lines. An exact match therefore checks both at once.
    EXPECT_EQ(result.out, "exit=2\n") << "what is left follows the exit status";
    const std::vector<std::string> lines = lines_of(result.err);
    ASSERT_FALSE(lines.empty());
    // Looks at the last line, so that notes printed earlier do not matter, and asks for the output
    // path at its beginning.
    EXPECT_EQ(lines.back().rfind("tarven-pack: " + output.native() + ": cannot be written", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find(".tarven-pack-"), std::string::npos) << result.err;
}

// 1 MiB of data cannot fit into 256 KiB by any means. For the executable 300 KiB are enough, as
// the launcher's own code and the library come on top.
INSTANTIATE_TEST_SUITE_P(
    writers, full_disk,
    ::testing::Values(full_disk_case{"payload", {"--payload-only"}, 1024 * 1024, "app.payload"},
                      // The executable, payload streamed into it, does not fit.
                      full_disk_case{"executable", {}, 300 * 1024, "app.exe"}),
    [](const ::testing::TestParamInfo<full_disk_case>& info) { return std::string(info.param.label); });

// Directories with real runtime DLLs that import one another. Bundling can thus be followed over
// two levels without crafted files.
const fs::path GCC_RUNTIME = TARVEN_TEST_GCC_RUNTIME;
const fs::path THREADS_RUNTIME = TARVEN_TEST_THREADS_RUNTIME;

// The image with its delay-load data directory pointed at the descriptor that names dll, as a
// linker that fills the directory writes it; the descriptors end with an all-zero one.
std::string with_delay_directory(std::string image, const std::string& dll) {
    // Works on a copy of the image: finds the DLL's name, turns its file offset into an address,
    // looks for the descriptor that holds this address, and writes the descriptor's own address
    // into the header.
    const std::size_t pe = le32(image, 0x3C);
    const std::size_t optional = pe + 24;
    const std::size_t section_table = optional + (le32(image, pe + 20) & 0xFFFF);
    const std::size_t count = le32(image, pe + 6) & 0xFFFF;
    // Descriptors and directories hold addresses in memory while the search works with file
    // offsets. Data at offset 0x650, in a section stored from 0x600 and loaded at 0x3000, has the
    // address 0x3050. An offset outside the sections' data gives 0.
    const auto rva_of = [&](std::size_t offset) -> std::uint32_t {
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t header = section_table + 40 * i;
            const std::uint32_t raw = le32(image, header + 20), size = le32(image, header + 16);
            if (offset >= raw && offset < raw + size) return le32(image, header + 12) + (offset - raw);
        }
        return 0;
    };
    // The zero is part of the search, so that the name must end there and a longer name with the
    // same beginning is passed over.
    const std::size_t name = image.find(dll + '\0');
    EXPECT_NE(name, std::string::npos);
    const std::uint32_t name_rva = rva_of(name);
    for (std::size_t at = 0; at + 64 <= image.size(); at += 4) {
        // A delay-load descriptor has 32 bytes: the attribute value 1, the address of the DLL's
        // name, and six more fields. Asking for 32 zero bytes behind it means that it is the last
        // one before the closing entry, which makes a chance match in other data unlikely.
        if (le32(image, at) == 1 && le32(image, at + 4) == name_rva && image.compare(at + 32, 32, std::string(32, '\0')) == 0) {
            // The delay-load directory is number 13, so its entry is 112 + 104 = 216 bytes into
            // the optional header: four bytes of address, then four of size.
            const std::uint32_t table = rva_of(at), directory = optional + 112 + 13 * 8;
            for (int i = 0; i < 4; ++i) image[directory + i] = static_cast<char>(table >> (8 * i));
            // The size covers two descriptors of 32 bytes, the one found and the zero one that
            // closes the table.
            for (int i = 0; i < 4; ++i) image[directory + 4 + i] = static_cast<char>(64 >> (8 * i));
            return image;
        }
    }
    // The image is returned unchanged in this case, and the failure recorded here explains the
    // ones that follow from it.
    ADD_FAILURE() << "no delay-load descriptor for " << dll;
    return image;
}

// A command line with the messages and payload names it must give. Both lists are compared in full
// and in order, so a row fixes what is said as well as what is packed.
struct dll_case {
    const char* label;
    // {fixtures}, {gcc}, {threads} and {in} stand for those directories, {out} for the output.
    std::vector<std::string> arguments;
    int exit_code;
    std::vector<std::string> messages;  // standard error, line by line
    std::vector<std::u16string> names;  // the payload's names; none when nothing is written
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const dll_case& row, std::ostream* out) { *out << row.label; }

// Has its own placeholders for the runtime directories. Here {out} is the output file and not the
// directory, as in the tests for output places.
class missing_dll : public packer, public ::testing::WithParamInterface<dll_case> {
protected:
    std::string expand(std::string text) const {
        const std::pair<std::string, fs::path> marks[] = {
            {"{fixtures}", FIXTURES}, {"{gcc}", GCC_RUNTIME},          {"{threads}", THREADS_RUNTIME},
            {"{in}", inputs},         {"{out}", outputs / "app.payload"}};
        for (const auto& [mark, path] : marks) {
            // A mark may occur several times in a message, hence the inner loop. It ends because
            // the paths put in contain no marks.
            for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), path.native());
        }
        return text;
    }
};

TEST_P(missing_dll, is_named_with_its_importer_or_bundled) {
    const dll_case& row = GetParam();
    // The delay-importing DLL is patched afresh for the row that packs it, so the fixture on disk
    // stays as it was built.
    write_file(inputs / "delay_importer.dll", with_delay_directory(read_file(FIXTURES / "delay_importer.dll"),
                                                                   "delayed_dependency.dll"));
    // Has the right name and the wrong content. A search that went by names alone would pack this
    // text in place of the library.
    write_file(inputs / "not_a_dll" / "libstdc++-6.dll", "text, not a library");
    std::vector<std::string> arguments = {"--payload-only", "-o", (outputs / "app.payload").native()};
    for (const std::string& argument : row.arguments) arguments.push_back(expand(argument));
    const run_result result = pack(arguments);
    EXPECT_EQ(result.exit_code, row.exit_code) << result.err;
    std::vector<std::string> expected;
    for (const std::string& message : row.messages) expected.push_back(expand(message));
    // Compares the whole of standard error line by line, so an extra warning fails the row as much
    // as an absent one.
    EXPECT_EQ(lines_of(result.err), expected);
    if (row.names.empty()) {
        EXPECT_EQ(output_listing(), std::vector<std::string>{});
        return;
    }
    const std::vector<payload_entry> entries = parse_payload(read_file(outputs / "app.payload"));
    std::vector<std::u16string> names;
    for (const payload_entry& entry : entries) names.push_back(entry.name);
    // The order counts too: bundled DLLs are expected behind the entries given on the command
    // line.
    EXPECT_TRUE(names == row.names) << "the payload holds " << names.size() << " entries";
    for (const payload_entry& entry : entries) {
        for (const fs::path& directory : {GCC_RUNTIME, THREADS_RUNTIME}) {
            const fs::path source = directory / fs::path(std::u16string(entry.name));
            // Compares bundled DLLs with the files they came from. The application library is left
            // out as it is no runtime DLL, and names that do not exist in these directories, such
            // as zz.dll, are passed over.
            if (entry.name != u"cxx_library.dll" && fs::exists(source)) {
                EXPECT_TRUE(entry.content == read_file(source)) << source;
            }
        }
    }
}

// The two common ends of the messages. They are separate because a row with --dll-path has the
// directories searched between them.
const std::string NEITHER = ", is neither in the payload nor part of Windows";
const std::string HINT = " (pack it, or give --dll-path DIR where it lies)";

// The line that names a DLL taken from a --dll-path directory.
std::string added(const std::string& dll, const std::string& directory, const std::string& importer) {
    // Returns text that may still hold placeholders; the test expands it together with the other
    // messages.
    return "tarven-pack: added " + dll + " from " + directory + ", imported by " + importer;
}
// The importer expected for the thread library when both others come from a directory: in the
// rows' order libgcc is looked at before libstdc++, and the first importer is named.
const std::string GCC_DLL_IMPORTER = "{gcc}/libgcc_s_seh-1.dll";
const std::string CXX_LIBRARY = "{fixtures}/cxx_library.dll";

// The library imports libgcc_s_seh-1.dll and libstdc++-6.dll, and these import
// libwinpthread-1.dll, so bundling has to go on from what it has added. A DLL that is found is
// packed and announced, unless --quiet is given; one that is not found is a warning, or an error
// under --strict. Names match without regard to case, but a copy in lib/ does not count, since the
// loader looks beside the application. A DLL that two others import is reported once, with both.
INSTANTIATE_TEST_SUITE_P(
    dlls, missing_dll,
    ::testing::Values(
        dll_case{"only_windows_dlls", {"{fixtures}/app_library.dll"}, 0, {}, {u"app_library.dll"}},
        dll_case{"warning",
                 {"{fixtures}/cxx_library.dll"},
                 0,
                 {"tarven-pack: warning: libgcc_s_seh-1.dll, imported by {fixtures}/cxx_library.dll" + NEITHER + HINT,
                  "tarven-pack: warning: libstdc++-6.dll, imported by {fixtures}/cxx_library.dll" + NEITHER + HINT},
                 {u"cxx_library.dll"}},
        dll_case{"strict",
                 {"--strict", "{fixtures}/cxx_library.dll"},
                 2,
                 {"tarven-pack: libgcc_s_seh-1.dll, imported by {fixtures}/cxx_library.dll" + NEITHER + HINT,
                  "tarven-pack: libstdc++-6.dll, imported by {fixtures}/cxx_library.dll" + NEITHER + HINT,
                  "tarven-pack: {out}: not written: 2 DLLs are missing, and --strict makes that an error"},
                 {}},
        dll_case{"bundled_from_dll_paths",
                 {"--strict", "--dll-path", "{gcc}", "--dll-path", "{threads}", "{fixtures}/cxx_library.dll"},
                 0,
                 {added("libgcc_s_seh-1.dll", "{gcc}", CXX_LIBRARY), added("libstdc++-6.dll", "{gcc}", CXX_LIBRARY),
                  added("libwinpthread-1.dll", "{threads}", GCC_DLL_IMPORTER)},
                 {u"cxx_library.dll", u"libgcc_s_seh-1.dll", u"libstdc++-6.dll", u"libwinpthread-1.dll"}},
        dll_case{"bundled_after_the_entries",
                 {"--dll-path", "{threads}", "--dll-path", "{gcc}", "{fixtures}/cxx_library.dll",
                  "{fixtures}/other_library.dll=zz.dll"},
                 0,
                 {added("libgcc_s_seh-1.dll", "{gcc}", CXX_LIBRARY), added("libstdc++-6.dll", "{gcc}", CXX_LIBRARY),
                  added("libwinpthread-1.dll", "{threads}", GCC_DLL_IMPORTER)},
                 {u"cxx_library.dll", u"zz.dll", u"libgcc_s_seh-1.dll", u"libstdc++-6.dll", u"libwinpthread-1.dll"}},
        dll_case{"missing_two_levels_down",
                 {"{fixtures}/cxx_library.dll", "{gcc}/libstdc++-6.dll", "{gcc}/libgcc_s_seh-1.dll"},
                 0,
                 {"tarven-pack: warning: libwinpthread-1.dll, imported by {gcc}/libstdc++-6.dll and "
                  "{gcc}/libgcc_s_seh-1.dll" + NEITHER + HINT},
                 {u"cxx_library.dll", u"libstdc++-6.dll", u"libgcc_s_seh-1.dll"}},
        dll_case{"missing_below_a_bundled_dll",
                 {"--strict", "--dll-path", "{gcc}", "{fixtures}/cxx_library.dll"},
                 2,
                 {"tarven-pack: libwinpthread-1.dll, imported by {gcc}/libgcc_s_seh-1.dll and {gcc}/libstdc++-6.dll" +
                      NEITHER + ", nor in --dll-path {gcc}" + HINT,
                  "tarven-pack: {out}: not written: 1 DLL is missing, and --strict makes that an error"},
                 {}},
        dll_case{"present_in_another_case",
                 {"--strict", "--dll-path", "{threads}", "{fixtures}/cxx_library.dll", "{gcc}/libstdc++-6.dll=LIBSTDC++-6.DLL",
                  "{gcc}/libgcc_s_seh-1.dll=LibGcc_S_Seh-1.Dll"},
                 0,
                 {added("libwinpthread-1.dll", "{threads}", "{gcc}/libstdc++-6.dll")},
                 {u"cxx_library.dll", u"LIBSTDC++-6.DLL", u"LibGcc_S_Seh-1.Dll", u"libwinpthread-1.dll"}},
        dll_case{"in_a_subdirectory_is_not_where_the_loader_looks",
                 {"--strict", "--dll-path", "{threads}", "{fixtures}/cxx_library.dll", "{gcc}/libstdc++-6.dll=lib/libstdc++-6.dll",
                  "{gcc}/libgcc_s_seh-1.dll"},
                 2,
                 {"tarven-pack: libstdc++-6.dll, imported by {fixtures}/cxx_library.dll" + NEITHER +
                      ", nor in --dll-path {threads}" + HINT,
                  "tarven-pack: {out}: not written: 1 DLL is missing, and --strict makes that an error"},
                 {}},
        dll_case{"delay_loaded",
                 {"{in}/delay_importer.dll"},
                 0,
                 {"tarven-pack: warning: delayed_dependency.dll, imported by {in}/delay_importer.dll (delay-loaded)" +
                  NEITHER + HINT},
                 {u"delay_importer.dll"}},
        dll_case{"not_a_library_in_a_dll_path_is_passed_over",
                 {"--dll-path", "{in}/not_a_dll", "--dll-path", "{gcc}", "--dll-path", "{threads}",
                  "{fixtures}/cxx_library.dll"},
                 0,
                 {added("libgcc_s_seh-1.dll", "{gcc}", CXX_LIBRARY), added("libstdc++-6.dll", "{gcc}", CXX_LIBRARY),
                  added("libwinpthread-1.dll", "{threads}", GCC_DLL_IMPORTER)},
                 {u"cxx_library.dll", u"libgcc_s_seh-1.dll", u"libstdc++-6.dll", u"libwinpthread-1.dll"}},
        dll_case{"not_a_library_only",
                 {"--dll-path", "{in}/not_a_dll", "{fixtures}/cxx_library.dll", "{gcc}/libgcc_s_seh-1.dll",
                  "{threads}/libwinpthread-1.dll"},
                 0,
                 {"tarven-pack: warning: libstdc++-6.dll, imported by {fixtures}/cxx_library.dll" + NEITHER +
                  ", nor in --dll-path {in}/not_a_dll; passed over, not a 64-bit DLL: {in}/not_a_dll/libstdc++-6.dll" + HINT},
                 {u"cxx_library.dll", u"libgcc_s_seh-1.dll", u"libwinpthread-1.dll"}},
        dll_case{"quiet_names_no_added_dll",
                 {"--quiet", "--dll-path", "{gcc}", "--dll-path", "{threads}", "{fixtures}/cxx_library.dll"},
                 0,
                 {},
                 {u"cxx_library.dll", u"libgcc_s_seh-1.dll", u"libstdc++-6.dll", u"libwinpthread-1.dll"}},
        dll_case{"dll_path_that_is_no_directory",
                 {"--dll-path", "{in}/absent", "{fixtures}/cxx_library.dll"},
                 2,
                 {"tarven-pack: {in}/absent: --dll-path names no directory"},
                 {}}),
    [](const ::testing::TestParamInfo<dll_case>& info) { return std::string(info.param.label); });

// Bundling searches directories and follows imports, so there are more places where an order could
// slip in than in a plain pack; two equal runs must agree byte for byte.
TEST_F(packer, bundles_the_same_bytes_every_time) {
    // Shared by both command lines, which differ in their output path alone.
    const std::vector<std::string> search = {"--dll-path", GCC_RUNTIME.native(), "--dll-path", THREADS_RUNTIME.native(),
                                             (FIXTURES / "cxx_library.dll").native()};
    std::vector<std::string> first = {"--payload-only", "-o", (outputs / "first").native()};
    std::vector<std::string> second = {"--payload-only", "-o", (outputs / "second").native()};
    first.insert(first.end(), search.begin(), search.end());
    second.insert(second.end(), search.begin(), search.end());
    ASSERT_EQ(pack(first).exit_code, 0);
    ASSERT_EQ(pack(second).exit_code, 0);
    EXPECT_EQ(read_file(outputs / "first"), read_file(outputs / "second"));
}

// The upper half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// The lower half lies first in the file.
std::uint64_t le64(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint64_t>(le32(bytes, at + 4)) << 32 | le32(bytes, at);
}

// The stack reserve of a PE32+ image: 72 bytes into its optional header.
std::uint64_t stack_reserve_of(const std::string& image) { return le64(image, le32(image, 0x3C) + 24 + 72); }

// A --stack-size argument with either the reserve in bytes that must appear in the header or, with
// a reserve of 0, the first part of the refusal.
struct stack_case {
    const char* label;
    std::vector<std::string> options;
    std::uint64_t reserve;  // 0: refused with message
    const char* message;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const stack_case& row, std::ostream* out) { *out << row.label; }

// Writes executables and not bare payloads, because the size is stored in the launcher's PE
// header.
class stack_size : public packer, public ::testing::WithParamInterface<stack_case> {};

TEST_P(stack_size, is_written_into_the_stack_reserve_or_refused_in_one_line) {
    const stack_case& row = GetParam();
    std::vector<std::string> arguments = {"-o", (outputs / "app.exe").native()};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    arguments.push_back((FIXTURES / "app_library.dll").native());
    const run_result result = pack(arguments);
    // Zero can mark the refused rows because it lies below the smallest permitted size and so
    // cannot be an expected reserve.
    if (row.reserve == 0) {
        EXPECT_EQ(result.exit_code, 2);
        // The rows give the part that differs; the advice with the permitted range is the same for
        // all of them and is added here.
        EXPECT_EQ(lines_of(result.err), std::vector<std::string>{std::string("tarven-pack: ") + row.message +
                                                                 "; give bytes, or a size with K or M (--stack-size "
                                                                 "8M), from 256K to 1024M"});
        EXPECT_EQ(output_listing(), std::vector<std::string>{});
        return;
    }
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Reads the value back from the finished file. It must be exact, even where it is no multiple
    // of a page, as with 1048577.
    EXPECT_EQ(stack_reserve_of(read_file(outputs / "app.exe")), row.reserve);
}

// K and M are powers of two: 300k is 307,200 bytes and 64M is 67,108,864. The limits are tested on
// both sides: 256K passes and 262143, one byte less, does not; 1024M passes and 1025M does not.
// The number with twenty digits exceeds 64 bits and must be called too large, not wrap round to
// something acceptable. Two-letter units, G, a minus sign and an empty value are no sizes at all.
INSTANTIATE_TEST_SUITE_P(
    sizes, stack_size,
    ::testing::Values(stack_case{"default", {}, 8u << 20, ""},
                      stack_case{"megabytes", {"--stack-size", "64M"}, 64u << 20, ""},
                      stack_case{"kilobytes_lower_case", {"--stack-size=300k"}, 300u << 10, ""},
                      stack_case{"bytes", {"--stack-size", "1048577"}, 1048577, ""},
                      stack_case{"lowest", {"--stack-size", "256K"}, 256u << 10, ""},
                      stack_case{"highest", {"--stack-size", "1024M"}, 1u << 30, ""},
                      stack_case{"below_the_lowest", {"--stack-size", "262143"}, 0, "--stack-size 262143: too small"},
                      stack_case{"above_the_highest", {"--stack-size", "1025M"}, 0, "--stack-size 1025M: too large"},
                      stack_case{"overflowing", {"--stack-size", "99999999999999999999K"}, 0,
                                 "--stack-size 99999999999999999999K: too large"},
                      stack_case{"unknown_unit", {"--stack-size", "8MB"}, 0, "--stack-size 8MB: not a size"},
                      stack_case{"gigabytes", {"--stack-size", "1G"}, 0, "--stack-size 1G: not a size"},
                      stack_case{"negative", {"--stack-size", "-8M"}, 0, "--stack-size -8M: not a size"},
                      stack_case{"empty", {"--stack-size="}, 0, "--stack-size : not a size"}),
    [](const ::testing::TestParamInfo<stack_case>& info) { return std::string(info.param.label); });

// A name for the application library, given as PATH=NAME, and the refusal it leads to. Besides the
// rules for all names it has two of its own: the ending .dll and a place at the top of the
// payload.
struct application_name_case {
    const char* label;
    std::string given;     // after "app_library.dll="
    const char* refusal;   // empty: packed under given; after "ARGUMENT: ", or after "PATH: " for a name rule
    // Tells which form the message starts with: the file's path when a general naming rule is
    // broken, the whole PATH=NAME argument when it is a rule for the application library.
    bool names_the_path = false;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const application_name_case& row, std::ostream* out) { *out << row.label; }

// Takes the real fixture library and keeps the export check on, so a renamed library is still
// inspected by its content.
class application_name : public packer, public ::testing::WithParamInterface<application_name_case> {};

TEST_P(application_name, takes_path_equals_name_like_every_entry) {
    const application_name_case& row = GetParam();
    const std::string argument = (FIXTURES / "app_library.dll").native() + "=" + row.given;
    // A second DLL follows without a name of its own, to show that renaming the first leaves the
    // others alone.
    const run_result result = pack({"--payload-only", "-o", (outputs / "app.payload").native(), argument,
                                    (FIXTURES / "other_library.dll").native()});
    if (*row.refusal != '\0') {
        EXPECT_EQ(result.exit_code, 2);
        const std::string named = row.names_the_path ? (FIXTURES / "app_library.dll").native() : argument;
        EXPECT_EQ(lines_of(result.err), std::vector<std::string>{"tarven-pack: " + named + ": " + row.refusal});
        EXPECT_EQ(output_listing(), std::vector<std::string>{});
        return;
    }
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::vector<payload_entry> entries = parse_payload(read_file(outputs / "app.payload"));
    ASSERT_EQ(entries.size(), 2u);
    // The row gives UTF-8 and the payload holds UTF-16, so the expected name is converted before
    // the comparison.
    EXPECT_TRUE(entries[0].name == fs::u8path(row.given).u16string());
    // The contents are compared as well, since a new name must not change what is stored under it.
    EXPECT_TRUE(entries[0].content == read_file(FIXTURES / "app_library.dll"));
    EXPECT_TRUE(entries[1].name == u"other_library.dll");
}

// ".dll" alone is refused with the same words as "app.exe", since there has to be something in
// front of the extension. "nul.dll" passes both special rules and then fails the general one for
// device names, which is why it is the row that names the path.
INSTANTIATE_TEST_SUITE_P(
    names, application_name,
    ::testing::Values(
        application_name_case{"plain", "app.dll", ""},
        application_name_case{"upper_case_extension", "App.DLL", ""},
        application_name_case{"non_ascii", "caf\xc3\xa9.dll", ""},
        application_name_case{"not_a_dll", "app.exe", "application library name \"app.exe\" must end in .dll"},
        application_name_case{"extension_alone", ".dll", "application library name \".dll\" must end in .dll"},
        application_name_case{"in_a_directory", "bin/app.dll",
                              "application library name \"bin/app.dll\" must lie at the top of the payload: no '\\' "
                              "or '/' in it"},
        application_name_case{"a_device", "nul.dll",
                              "payload name \"nul.dll\" has a component that is a reserved device name (\"nul.dll\")",
                              true}),
    [](const ::testing::TestParamInfo<application_name_case>& info) { return std::string(info.param.label); });

// Packs with different options and lets --list tell them again from the finished executable, so
// what is listed must have been stored in the file or be readable from its headers.
TEST_F(packer, lists_what_a_launcher_carries_and_how_it_was_packed) {
    write_file(inputs / "data" / "notes" / "readme.txt", "hello");
    write_file(inputs / "data" / "empty.bin", "");
    const std::string library = (FIXTURES / "app_library.dll").native();
    const std::string library_size = std::to_string(fs::file_size(FIXTURES / "app_library.dll"));
    // Pads a number to 12 columns: "5" gets eleven blanks. The number may have at most 12 digits,
    // because the subtraction is unsigned.
    const auto right_aligned = [](const std::string& number) { return std::string(12 - number.size(), ' ') + number; };
    struct listing_case {
        const char* label;
        std::vector<std::string> options;
        std::vector<std::string> packing;  // the lines after the entries
    };
    const listing_case cases[] = {
        {"defaults", {}, {"mode: per-run", "kind: GUI", "utf8: no", "stack size: 8M (the default)", "compression: none"}},
        {"console_utf8_stack",
         {"--console", "--utf8", "--stack-size", "64M"},
         {"mode: per-run", "kind: console (--console)", "utf8: yes (--utf8)", "stack size: 64M (--stack-size)",
          "compression: none"}},
        // The stored bytes follow "bytes stored"; the row names the line up to them.
        {"compressed", {"--compress=3", "--console"},
         {"mode: per-run", "kind: console (--console)", "utf8: no", "stack size: 8M (the default)",
          "compression: zstd (--compress), 1 block, "}},
    };
    // The rows write the same app.exe one after the other, so the later ones also replace an
    // existing launcher.
    for (const listing_case& row : cases) {
        SCOPED_TRACE(row.label);
        std::vector<std::string> arguments = {"-o", (outputs / "app.exe").native()};
        arguments.insert(arguments.end(), row.options.begin(), row.options.end());
        // Both inputs are renamed, which makes the listed names independent of the fixture's file
        // name and the scratch path.
        arguments.insert(arguments.end(), {library + "=main.dll", (inputs / "data").native() + "=data"});
        ASSERT_EQ(pack(arguments).exit_code, 0);
        const run_result listed = pack({"--list", (outputs / "app.exe").native()});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_EQ(listed.err, "");
        // Sizes are those before compression, so the entries read the same in all rows. The total
        // is the library's size plus 5 for "hello" and 0 for the empty file.
        std::vector<std::string> expected = {
            right_aligned(library_size) + "  main.dll", right_aligned("0") + "  data\\empty.bin",
            right_aligned("5") + "  data\\notes\\readme.txt",
            "3 entries, " + std::to_string(std::stoull(library_size) + 5) + " bytes"};
        expected.insert(expected.end(), row.packing.begin(), row.packing.end());
        std::vector<std::string> lines = lines_of(listed.out);
        const std::string stored = " bytes stored";
        // The compressed size depends on the library build and on zstd, so it cannot stand in the
        // table. The last line is recognised by its beginning and its end before it is cut.
        if (!lines.empty() && lines.back().rfind("compression: zstd", 0) == 0 && lines.back().size() > stored.size() &&
            lines.back().compare(lines.back().size() - stored.size(), stored.size(), stored) == 0) {
            std::string& line = lines.back();
            line.erase(line.size() - stored.size());
            // With the ending gone, the line stops at the number: "1 block, 12345". The last blank
            // marks where the digits begin; they are checked to be above zero and then removed,
            // which leaves "1 block, " as in the row.
            const std::size_t number = line.find_last_of(' ') + 1;
            EXPECT_GT(std::stoull(line.substr(number)), 0u) << line;
            line.erase(number);
        }
        EXPECT_EQ(lines, expected);
    }
}

// A listing needs names and sizes and can skip over the contents. Peak memory of 16 MiB for an
// executable of more than 512 MiB shows that the file is not loaded whole.
TEST_F(packer, lists_a_large_launcher_without_reading_its_contents) {
    constexpr std::uintmax_t CONTENT_BYTES = 512 * 1024 * 1024;
    constexpr long MEMORY_LIMIT_KIB = 16 * 1024;
    {
        std::ofstream large(inputs / "large.bin", std::ios::binary);
    }
    // Makes a sparse input; the packed executable still has the full length.
    fs::resize_file(inputs / "large.bin", CONTENT_BYTES);
    ASSERT_EQ(pack({"--quiet", "-o", (outputs / "large.exe").native(), (FIXTURES / "app_library.dll").native(),
                    (inputs / "large.bin").native()})
                  .exit_code,
              0);
    const run_result listed = pack({"--list", (outputs / "large.exe").native()});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const std::vector<std::string> lines = lines_of(listed.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], std::string(3, ' ') + std::to_string(CONTENT_BYTES) + "  large.bin");
    EXPECT_LT(listed.max_resident_kib, MEMORY_LIMIT_KIB);
}

// Starts from a sound launcher and damages copies of it, so that the listing gets past the first
// checks and has to find the fault further in.
TEST_F(packer, refuses_to_list_what_is_no_launcher_in_one_line) {
    const std::string dll = (FIXTURES / "app_library.dll").native();
    // The library is packed a second time as second.dll, a name that can be searched for in the
    // bytes to find an entry behind the first.
    ASSERT_EQ(pack({"-o", (outputs / "app.exe").native(), dll, dll + "=second.dll"}).exit_code, 0);
    const std::string launcher = read_file(outputs / "app.exe");
    // One byte less at the end takes away part of the end marker, and the section then claims more
    // bytes than the file has.
    const std::string marker_cut = launcher.substr(0, launcher.size() - 1);
    std::string damaged_name = launcher;
    // The first six letters of the name as UTF-16, low byte first; the explicit length keeps the
    // zero bytes in the search.
    const std::size_t second = damaged_name.find(std::string("s\0e\0c\0o\0n\0d\0", 12));
    ASSERT_NE(second, std::string::npos);
    // The high byte of the second entry's size, after its 10 code units and their terminator:
    // far more than what is left of the payload.
    damaged_name[second + 22 + 7] = '\x7f';
    write_file(inputs / "text.txt", "just text");
    // Cut after 512 bytes: enough to be recognised as a PE file, too short for what the headers
    // describe.
    write_file(inputs / "cut.exe", launcher.substr(0, 0x200));
    write_file(inputs / "sized.exe", damaged_name);
    write_file(inputs / "truncated.exe", marker_cut);
    struct refusal_case {
        const char* label;
        fs::path file;
        const char* message;
    };
    // Messages separate files that are something else ("is no launcher") from launchers that are
    // broken ("is damaged"), and the file that cannot be opened from both.
    const refusal_case cases[] = {
        {"missing", inputs / "absent.exe", ": cannot be read"},
        {"text", inputs / "text.txt", ": is no launcher: not a Windows executable"},
        {"a_dll", FIXTURES / "app_library.dll", ": is no launcher: it has no payload section"},
        {"headers_only", inputs / "cut.exe", ": is damaged: its section table ("},
        {"entry_past_the_end", inputs / "sized.exe", " bytes run past the payload's end"},
        {"cut_short", inputs / "truncated.exe", ": is damaged: its section .payload holds "},
    };
    for (const refusal_case& row : cases) {
        SCOPED_TRACE(row.label);
        const run_result listed = pack({"--list", row.file.native()});
        EXPECT_EQ(listed.exit_code, 2);
        // Nothing may be printed before the fault is found, so a script that reads the list does
        // not take half of one for the whole.
        EXPECT_EQ(listed.out, "");
        ASSERT_EQ(lines_of(listed.err).size(), 1u) << listed.err;
        EXPECT_EQ(listed.err.rfind("tarven-pack: " + row.file.native() + ": ", 0), 0u) << listed.err;
        EXPECT_NE(listed.err.find(row.message), std::string::npos) << listed.err;
    }
}

}  // namespace

namespace refusals {

using namespace pe_builder;

// What a crafted file is handed to the packer as.
enum class role { library, launcher_image, icon };

// A crafted file, the part it plays in the pack and a fragment of the refusal with the numbers
// that were found in it.
struct refusal_case {
    const char* label;
    role given_as;
    // A function and not a finished string, so that the large files are built when their row runs
    // and not for every start of the test program.
    std::string (*fixture)();
    const char* message;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const refusal_case& row, std::ostream* out) { *out << row.label; }

// Takes the bytes by value and shortens the copy, so the same sound file can serve several rows.
std::string cut(std::string bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// Changes one field of a finished file. This reaches values that the builder works out for itself,
// such as a section count that does not match the table.
std::string with_field(std::string bytes, std::size_t at, std::uint64_t value, unsigned width) {
    put(bytes, at, value, width);
    return bytes;
}

// Changes the description before the bytes are made, so that the rest of the file is laid out to
// fit and one property alone is wrong. Lambdas without captures convert to the function pointer.
image library_with(void (*change)(image&)) {
    image layout = export_dll(2, {"run_code"});
    change(layout);
    return layout;
}

// Does the same for a launcher image, whose rows need a payload section and the free space that
// such an image must have.
image launcher_with(void (*change)(image&)) {
    image layout = launcher_image();
    change(layout);
    return layout;
}

// A small DLL that exports run_code and passes the checks. Rows for the library damage it, and
// rows for the image or icon use it as the harmless other input.
const std::string GOOD_LIBRARY = build(export_dll(2, {"run_code"}));

// Shares the fixture of the other packer tests, so a refusal can be checked for leaving out/
// empty.
class refusal : public packer, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(refusal, ends_with_one_line_naming_the_numbers_and_writes_nothing) {
    const refusal_case& row = GetParam();
    write_file(inputs / "crafted", row.fixture());
    write_file(inputs / "app.dll", GOOD_LIBRARY);
    // Sound copies of the other inputs are written for each row. Since the crafted file is the
    // sole bad one, the message can be expected to name it.
    write_file(inputs / "launcher.image", build(launcher_image()));
    std::vector<std::string> arguments = {"-o", (outputs / "app.exe").native(), "--launcher-image"};
    // The role decides which of the three places gets the crafted file; an icon is passed in the
    // icon rows alone.
    arguments.push_back((inputs / (row.given_as == role::launcher_image ? "crafted" : "launcher.image")).native());
    if (row.given_as == role::icon) arguments.insert(arguments.end(), {"--icon", (inputs / "crafted").native()});
    arguments.push_back((inputs / (row.given_as == role::library ? "crafted" : "app.dll")).native());
    const run_result result = pack(arguments);
    EXPECT_EQ(result.exit_code, 2);
    ASSERT_EQ(lines_of(result.err).size(), 1u) << result.err;
    // The path at the beginning must be that of the crafted file, so blaming a different input
    // fails the row even if the wording fits.
    EXPECT_EQ(result.err.rfind("tarven-pack: " + (inputs / "crafted").native() + ": ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
    EXPECT_EQ(output_listing(), std::vector<std::string>{});
}

// The numbers in the messages follow from the layout. The file header at 68 takes 20 bytes, the
// optional header at 88 takes 240, so the section table starts at 328 and two sections of 40 bytes
// end at 408. Of the 240 bytes, 112 come before the directories, which leaves 128 bytes, room for
// 16 and not for 17. An icon directory takes 6 bytes and 16 per image: 54 for three, and 1,048,566
// for 65,535.
INSTANTIATE_TEST_SUITE_P(
    crafted_files, refusal,
    ::testing::Values(
        // The PE reader: headers, data directories and the section table against the file.
        refusal_case{"file_header_cut", role::library, [] { return cut(GOOD_LIBRARY, FILE_HEADER_AT + 10); },
                     "is damaged: its file header at offset 68 runs past the end of the file (78 bytes)"},
        refusal_case{"optional_header_cut", role::library, [] { return cut(GOOD_LIBRARY, 0x100); },
                     "is damaged: its optional header (240 bytes at offset 88) runs past the end of the file (256 bytes)"},
        refusal_case{"optional_header_short", role::library,
                     [] { return build(library_with([](image& s) { s.optional_bytes = 100; })); },
                     "is damaged: its optional header is 100 bytes, fewer than the 112 of a PE32+ header"},
        refusal_case{"directories_beyond_the_header", role::library,
                     [] { return build(library_with([](image& s) { s.directory_count = 17; })); },
                     "is damaged: its optional header holds 128 bytes of data directories, too few for the 17 it counts"},
        refusal_case{"section_table_cut", role::library,
                     [] { return with_field(GOOD_LIBRARY, FILE_HEADER_AT + 2, 60000, 2); },
                     "is damaged: its section table (60000 sections of 40 bytes at offset 328) runs past the end"},
        refusal_case{"section_data_past_the_end", role::library,
                     [] { return build(library_with([](image& s) { s.sections[0].raw_offset = 0x10000; })).substr(0, 0x10100); },
                     "is damaged: its section .edata holds 512 bytes at offset 65536, past the end of the file (65792 bytes)"},
        refusal_case{"sections_out_of_address_order", role::library,
                     [] { return build(library_with([](image& s) { s.sections.push_back({".data", 0x800, "d"}); })); },
                     "is damaged: its section .data at address 0x800 follows the section .edata at 0x1000: the sections are not in address order"},
        refusal_case{"sections_overlapping_in_memory", role::launcher_image,
                     [] {
                         // Both sections keep valid places in the file, so the overlap in memory
                         // is the one thing wrong.
                         return build(launcher_with([](image& s) {
                             // Stretches .text from 0x1000 to 0x4000, across the address 0x2000
                             // where the next line puts .data.
                             s.sections[0].virtual_size = 0x3000;
                             s.sections.insert(s.sections.begin() + 1, section{".data", 0x2000, "d"});
                         }));
                     },
                     "is damaged: its sections .text (addresses 0x1000 to 0x4000) and .data (from 0x2000) overlap"},
        refusal_case{"sections_overlapping_in_the_file", role::launcher_image,
                     [] {
                         // Here the addresses are in order and apart, and the clash is in the
                         // file.
                         return build(launcher_with([](image& s) {
                             // Offset 0x500 is 1280, inside the data of .text, which takes the
                             // offsets 1024 to 1536.
                             s.sections.insert(s.sections.begin() + 1, section{".data", 0x2000, "d", 0, 0x500});
                         }));
                     },
                     "is damaged: the data of its sections .text (offsets 1024 to 1536) and .data (from 1280) overlap in the file"},
        // The application library's check.
        refusal_case{"not_x86_64", role::library,
                     [] { return build(library_with([](image& s) { s.machine = 0x14C; })); },
                     "is not an x86-64 DLL (its machine is 0x14C, not 0x8664)"},
        refusal_case{"not_pe32_plus", role::library,
                     [] { return build(library_with([](image& s) { s.magic = 0x10B; })); },
                     "is not a PE32+ (64-bit) DLL (its optional header's magic is 0x10B)"},
        refusal_case{"export_directory_outside", role::library,
                     [] { return build(library_with([](image& s) { s.directories[0].first = 0x9000; })); },
                     "is damaged: its export directory (40 bytes at address 0x9000) lies outside its sections' data"},
        refusal_case{"export_name_table_outside", role::library,
                     [] { return with_field(GOOD_LIBRARY, 0x400 + 24, 0x10000000, 4); },
                     "is damaged: its export name table (268435456 names of 4 bytes at address 0x1028) lies outside"},
        refusal_case{"two_hundred_thousand_export_names", role::library,
                     [] { return build(export_dll(200000, {}, 1000)); }, "does not export run_code"},
        // The import table of a DLL in the payload.
        refusal_case{"import_table_without_its_closing_entry", role::library,
                     [] { return build(import_dll(65535, "missing.dll", false)); },
                     "is damaged: its import table at address 0x200010 runs out of its section's data in the file after 65535 entries"},
        refusal_case{"import_table_without_end", role::library, [] { return build(import_dll(65536)); },
                     "is damaged: its import table at address 0x200010 has no end within 65536 entries"},
        refusal_case{"import_name_outside", role::library,
                     [] {
                         // Starts from a valid table with one import, so that the reader gets as
                         // far as the name.
                         image layout = import_dll(1);
                         // The table begins 16 bytes into the section, and the address of the
                         // DLL's name is 12 bytes into an import descriptor. The new address,
                         // 0x300000, belongs to no section's data.
                         put(layout.sections[1].data, 16 + 12, 0x300000, 4);
                         return build(layout);
                     },
                     "is damaged: the name of a DLL in its import table (at address 0x300000) does not end within"},
        refusal_case{"import_names_longer_than_a_file_name", role::library,
                     [] { return build(import_dll(65535, std::string(4000, 'm') + ".dll")); },
                     "is damaged: the name of a DLL in its import table (at address 0x200000) is 4004 bytes long, more than the 255 of a file name"},
        // The launcher image's layout.
        refusal_case{"image_not_x86_64", role::launcher_image,
                     [] { return build(launcher_with([](image& s) { s.machine = 0x14C; })); },
                     "not a launcher image: not a PE32+ x86-64 image (machine 0x14C, optional header magic 0x20B)"},
        refusal_case{"image_with_symbols", role::launcher_image,
                     [] { return build(launcher_with([](image& s) { s.symbol_table = 0x600; })); },
                     "not a launcher image: it still carries a symbol table (at offset 1536)"},
        refusal_case{"image_with_too_few_directories", role::launcher_image,
                     [] { return build(launcher_with([](image& s) { s.directory_count = 4; })); },
                     "not a launcher image: too few data directories (4; the certificate directory is number 5)"},
        refusal_case{"image_signed", role::launcher_image,
                     [] { return build(launcher_with([](image& s) { s.directories[4] = {0x800, 8}; })); },
                     "not a launcher image: it is signed; sign the packed launcher instead"},
        refusal_case{"image_section_table_outside_its_headers", role::launcher_image,
                     [] { return with_field(build(launcher_image()), OPTIONAL_AT + 60, 0x180, 4); },
                     "not a launcher image: its section table lies outside the headers (the table ends at offset 408, the headers at 384"},
        refusal_case{"image_alignment_not_a_power_of_two", role::launcher_image,
                     [] { return build(launcher_with([](image& s) { s.file_alignment = 0x300; s.headers_bytes = 0x600; })); },
                     "not a launcher image: its alignments are not powers of two (file 768, sections 4096)"},
        refusal_case{"image_without_payload_last", role::launcher_image,
                     [] { return build(launcher_with([](image& s) { s.sections[1].name = ".data"; })); },
                     "not a launcher image: its last section is not the payload"},
        refusal_case{"image_with_bytes_after_the_payload", role::launcher_image,
                     [] { return build(launcher_image()) + "trailing"; },
                     "not a launcher image: its payload section does not end the file (its data ends at offset 2048, the file at 2056)"},
        refusal_case{"image_payload_shorter_than_its_length", role::launcher_image,
                     [] {
                         // With the file alignment lowered to 4, the four bytes are not padded; at
                         // the usual alignment the section would have room for the 8-byte length.
                         return build(launcher_with([](image& s) { s.file_alignment = 4; s.sections[1].data = "1234"; }));
                     },
                     "not a launcher image: its payload section holds 4 bytes, fewer than its 8-byte length"},
        refusal_case{"image_section_inside_its_headers", role::launcher_image,
                     [] { return build(launcher_with([](image& s) { s.sections[0].raw_offset = 0x200; })); },
                     "not a launcher image: the data of its section .text at offset 512 lies inside its headers, which reach offset 1024"},
        refusal_case{"image_with_only_resources_and_payload", role::launcher_image,
                     [] { return build(launcher_with([](image& s) { s.sections[0].name = ".rsrc"; })); },
                     "not a launcher image: it has no section before its resources and its payload"},
        refusal_case{"image_without_a_free_section_slot", role::launcher_image,
                     [] { return with_field(build(launcher_image()), SECTION_TABLE_AT + 2 * 40, 1, 1); },
                     "not a launcher image: its headers have no room for one more section (the 40 bytes at offset 408 of its 1024 are not free)"},
        refusal_case{"image_without_room_for_resources", role::launcher_image,
                     [] { return build(launcher_with([](image& s) { s.sections[1].address = 0x2000; })); },
                     "not a launcher image: it leaves no room for resources (they would start at address 0x2000, the payload starts at 0x2000)"},
        refusal_case{"image_payload_length_beyond_its_section", role::launcher_image,
                     [] { return with_field(build(launcher_image()), 0x600, 0xFFFF, 8); },
                     "not a launcher image: its payload length exceeds its section (65535 bytes, the section holds 504 after the length)"},
        // The icon reader.
        refusal_case{"icon_directory_cut", role::icon, [] { return icon(3).substr(0, 20); },
                     "not an .ico file: its directory is cut off (3 entries end at offset 54, the file at 20)"},
        refusal_case{"icon_image_after_the_end", role::icon, [] { return cut(icon(2), 6 + 32 + 60); },
                     "not an .ico file: image 2 lies outside the file (40 bytes at offset 78; the directory ends at 38, the file at 98)"},
        refusal_case{"icon_of_65535_images_in_one_place", role::icon, [] { return icon(65535, true, 128 * 1024); },
                     "not an .ico file: images 1 and 2 overlap (image 1 takes offsets 1048566 to 1179638, image 2 starts at 1048566)"}),
    [](const ::testing::TestParamInfo<refusal_case>& info) { return std::string(info.param.label); });

// The acceptable neighbour of the refused import tables: as many entries as the reader allows and
// a name as long as a file name may be.
TEST_F(packer, packs_an_import_table_that_is_long_but_valid_with_its_warning) {
    // 251 letters and the extension make 255 characters, the limit that the refused row with 4004
    // exceeds.
    const std::string dll_name = std::string(251, 'm') + ".dll";
    write_file(inputs / "app.dll", build(import_dll(65535, dll_name)));
    // Packed through pack_payload, which switches off the export check, as this DLL is made for
    // its imports and need not export run_code.
    const run_result result = pack_payload("app.payload", {"app.dll"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Expects a single warning, although the table is 65,535 entries long: a name is reported once
    // for its importer and not once per entry.
    EXPECT_EQ(lines_of(result.err),
              std::vector<std::string>{"tarven-pack: warning: " + dll_name + ", imported by " +
                                       (inputs / "app.dll").native() + NEITHER + HINT});
}

// The control for the refusals: the same builders' unchanged output is accepted, library, launcher
// image and icon together. A refusal in the table therefore comes from the row's change and not
// from the way the files are built.
TEST_F(packer, packs_into_a_crafted_launcher_image) {
    write_file(inputs / "app.dll", GOOD_LIBRARY);
    write_file(inputs / "launcher.image", build(launcher_image()));
    write_file(inputs / "app.ico", icon(3));
    const run_result result = pack({"-o", (outputs / "app.exe").native(), "--launcher-image",
                                    (inputs / "launcher.image").native(), "--icon", (inputs / "app.ico").native(),
                                    (inputs / "app.dll").native()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(output_listing(), std::vector<std::string>{"app.exe"});
}

}  // namespace refusals
