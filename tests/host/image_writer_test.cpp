// The launcher executables that tarven-pack writes without a linker, read back natively: the
// headers and the section table, the checksum, the subsystem of each kind, the resources as
// the toolchain's own windres and objdump read them, and packing with no toolchain at all.
#include <gtest/gtest.h>

#include "tests/host/harness.h"

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>


namespace fs = std::filesystem;

namespace {

// Packs a fixture library and a small data directory with tarven-pack, takes the resulting
// executable as one byte string and compares its PE fields with each other and with the launcher
// image it was made from. The fixture class owns a scratch directory for the length of one test;
// its pack method runs the packer there and returns the bytes, which view_of turns into a pe_view
// for the assertions. Resources and the subsystem are read a second time by windres and objdump,
// so a mistake shared by the packer and the reader here would still show. A file must be packed
// into scratch before either tool is run on it.
const fs::path FIXTURES = TARVEN_TEST_FIXTURES;
const fs::path IMAGES = TARVEN_TEST_IMAGES;

using host_harness::read_file;
using host_harness::run;
using host_harness::run_result;
using host_harness::write_file;

// Starts from the highest byte, so the first byte in the file ends up lowest: the bytes 40 01 with
// width 2 give 0x01, then 0x0140. The cast to unsigned char keeps a byte such as 0x80 from being
// sign-extended over the bytes above it. The caller keeps `at + width` inside the string and width
// at 4 or less.
std::uint32_t le(const std::string& bytes, std::size_t at, unsigned width) {
    std::uint32_t value = 0;
    for (unsigned i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Adding alignment - 1 before the integer division carries a partial block up and leaves an exact
// multiple alone: 0x1234 on 0x1000 gives 0x2233 / 0x1000 = 2, so 0x2000, while 0x2000 stays
// 0x2000. The alignment must not be zero.
std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The PE checksum as the loader computes it: 16-bit words with end-around carry, the field
// itself as zero, plus the file length.
std::uint32_t pe_checksum_of(const std::string& image, std::size_t field) {
    std::uint64_t sum = 0;
    // Steps by two bytes; when the length is odd, the inner loop stops early and the last byte
    // counts as the low half of a word whose high half is zero.
    for (std::size_t i = 0; i < image.size(); i += 2) {
        std::uint32_t word = 0;
        for (std::size_t k = 0; k < 2 && i + k < image.size(); ++k) {
            const std::size_t at = i + k;
            // The stored checksum was worked out before it could be written, so its four bytes
            // have to count as zero here or the sum would depend on itself.
            const unsigned char byte = at >= field && at < field + 4 ? 0 : static_cast<unsigned char>(image[at]);
            word |= static_cast<std::uint32_t>(byte) << (8 * k);
        }
        sum += word;
        // Folding after each word keeps the sum within 16 bits: 0xFFFF + 0x0002 = 0x10001 becomes
        // 0x0001 + 1 = 0x0002. The file length is added after the last fold and is not folded
        // itself.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint32_t>(sum + image.size());
}

// One entry of the section table. The address and virtual size describe the section in memory, the
// raw size and offset describe its data in the file, and the two pairs follow different
// alignments.
struct section {
    std::string name;
    std::uint32_t virtual_size, address, raw_size, raw_offset;
};

// The fields of a PE32+ image that packing sets, read straight from its bytes.
struct pe_view {
    // File offset of the optional header, kept beside the decoded fields because the checksum test
    // needs the place of a field (optional + 64) and not just its value.
    std::size_t optional = 0;
    std::uint16_t subsystem = 0;
    std::uint32_t file_alignment = 0, section_alignment = 0, image_size = 0, headers_size = 0;
    std::uint32_t resource_address = 0, resource_size = 0, certificate_size = 0;
    std::vector<section> sections;
};

// The offset at 0x3C leads to the PE signature; its 4 bytes and the 20-byte file header put the
// optional header 24 bytes further on. Data directories begin 112 bytes into a PE32+ optional
// header and take 8 bytes each, address then size: number 2 is the resources, number 4 the
// certificates. The bytes must be a whole image, since the offsets are followed without bounds
// checks.
pe_view view_of(const std::string& image) {
    pe_view view;
    const std::size_t pe = le(image, 0x3C, 4);
    view.optional = pe + 24;
    view.subsystem = static_cast<std::uint16_t>(le(image, view.optional + 68, 2));
    view.section_alignment = le(image, view.optional + 32, 4);
    view.file_alignment = le(image, view.optional + 36, 4);
    view.image_size = le(image, view.optional + 56, 4);
    view.headers_size = le(image, view.optional + 60, 4);
    view.resource_address = le(image, view.optional + 112 + 2 * 8, 4);
    view.resource_size = le(image, view.optional + 112 + 2 * 8 + 4, 4);
    view.certificate_size = le(image, view.optional + 112 + 4 * 8 + 4, 4);
    // The length of the optional header is taken from the file header instead of being assumed, so
    // the table is found whatever number of data directories the image carries.
    const std::size_t table = view.optional + le(image, pe + 20, 2);
    for (std::size_t i = 0; i < le(image, pe + 6, 2); ++i) {
        const std::size_t at = table + 40 * i;
        // Going through c_str() drops the zero padding: the eight bytes of ".rsrc" become a string
        // of five characters. ".payload" fills its field without a terminator, and the one that
        // substr's string supplies ends it.
        view.sections.push_back({image.substr(at, 8).c_str(), le(image, at + 8, 4), le(image, at + 12, 4),
                                 le(image, at + 16, 4), le(image, at + 20, 4)});
    }
    return view;
}

class image_writer : public ::testing::Test {
protected:
    // The assertion has to come before the first write: with an empty scratch path, the note would
    // be created under the current directory of the test run.
    void SetUp() override {
        scratch = host_harness::make_scratch_directory("image-test");
        ASSERT_FALSE(scratch.empty());
        write_file(scratch / "data" / "note.txt", "a note");
    }
    void TearDown() override { fs::remove_all(scratch); }

    // Packs the application fixture and data/ into NAME with the options; returns the image.
    std::string pack(const std::string& name, std::vector<std::string> options,
                     const std::vector<std::string>* environment = nullptr) {
        // The library comes before data/ because the first input is the application library. The
        // options were taken by value, so appending here leaves the caller's vector as it was.
        options.insert(options.end(), {"-o", (scratch / name).native(), (FIXTURES / "app_library.dll").native(),
                                       (scratch / "data").native()});
        const run_result packed = run(scratch, TARVEN_PACK, options, environment);
        EXPECT_EQ(packed.exit_code, 0) << packed.err;
        // Standard error must be empty even after a successful run, so a warning from the packer
        // fails the test too.
        EXPECT_EQ(packed.err, "");
        return read_file(scratch / name);
    }

    // windres takes the finished executable as its input and prints the resources it finds as
    // resource script, which the tests search as text. The name must be that of a file already
    // packed into scratch.
    std::string resources_as_text(const std::string& name) {
        const run_result dump = run(scratch, TARVEN_TEST_WINDRES, {"-i", (scratch / name).native(), "-O", "rc"});
        EXPECT_EQ(dump.exit_code, 0) << dump.err;
        return dump.out;
    }

    fs::path scratch;
};

// One way of asking for a launcher kind, with the values expected from it. The same subsystem is
// stated twice, as the header's number and as the words objdump prints for it, because the two are
// read by different programs.
struct kind_case {
    const char* label;
    std::vector<std::string> options;
    const char* image;            // the launcher image it is made from
    std::uint16_t subsystem;
    const char* objdump_subsystem;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// kind_case; without it a failing row is printed as a dump of its bytes.
void PrintTo(const kind_case& row, std::ostream* out) { *out << row.label; }

class launcher_kind : public image_writer, public ::testing::WithParamInterface<kind_case> {};

// Every section after the headers in address order without a gap, the data in file order
// on the file alignment, the resources next to last, the payload last and ending the file,
// the sizes and the checksum as the loader checks them, and the image's code and data as the
// build linked them.
TEST_P(launcher_kind, has_consistent_headers_sections_and_checksum) {
    const kind_case& row = GetParam();
    const std::string image = pack("app.exe", row.options);
    const pe_view view = view_of(image);
    EXPECT_EQ(view.subsystem, row.subsystem);
    // Asks for at least one section ahead of the resources and the payload, and makes the index
    // size() - 2 below valid.
    ASSERT_GE(view.sections.size(), 3u);
    const section& resources = view.sections[view.sections.size() - 2];
    const section& payload = view.sections.back();
    EXPECT_EQ(resources.name, ".rsrc");
    EXPECT_EQ(payload.name, ".payload");
    // One operand is widened to 64 bits first, so that an offset and a size near 4 GiB cannot wrap
    // round and match by accident.
    EXPECT_EQ(std::uint64_t(payload.raw_offset) + payload.raw_size, image.size());
    // The image ends where its last section does, rounded up: a payload at 0x5000 with a virtual
    // size of 0x1234 and an alignment of 0x1000 ends at 0x6234, which gives an image size of
    // 0x7000.
    EXPECT_EQ(view.image_size, round_up(payload.address + payload.virtual_size, view.section_alignment));
    EXPECT_EQ(view.resource_address, resources.address);
    // The directory gives the size of the resources themselves, while the raw size includes the
    // padding up to the file alignment; so the first may be smaller but not larger.
    EXPECT_LE(view.resource_size, resources.raw_size);
    EXPECT_EQ(view.certificate_size, 0u);
    // Starts at the end of the headers, so that the first section with data is also checked for
    // not reaching back into them.
    std::uint32_t data_end = view.headers_size;
    for (std::size_t i = 0; i < view.sections.size(); ++i) {
        const section& s = view.sections[i];
        SCOPED_TRACE(s.name);
        if (i > 0) {
            const section& before = view.sections[i - 1];
            EXPECT_EQ(s.address, round_up(before.address + before.virtual_size, view.section_alignment));
        }
        // A section without file data, such as zero-initialised storage, has no meaningful offset;
        // letting it through would check that offset and move data_end.
        if (s.raw_size == 0) continue;
        EXPECT_EQ(s.raw_offset % view.file_alignment, 0u);
        EXPECT_GE(s.raw_offset, data_end);
        data_end = s.raw_offset + s.raw_size;
    }
    const std::size_t checksum_field = view.optional + 64;
    EXPECT_EQ(le(image, checksum_field, 4), pe_checksum_of(image, checksum_field));
    // An 8-byte length comes first in the section and the payload's own bytes start after it. The
    // three letters are those of an uncompressed payload, which fits because no row asks for
    // compression.
    EXPECT_EQ(image.compare(payload.raw_offset + 8, 3, "QJX"), 0) << "the payload follows its length field";

    const std::string base = read_file(IMAGES / row.image);
    // The comparison runs from the end of the headers to the start of the resources. Packing
    // rewrites the headers and adds what follows, so those parts are left out; the assertion on
    // the base's length keeps both ranges inside their strings.
    const std::size_t kept_end = resources.raw_offset;
    ASSERT_LE(kept_end, base.size());
    EXPECT_TRUE(image.compare(view.headers_size, kept_end - view.headers_size, base, view.headers_size,
                              kept_end - view.headers_size) == 0)
        << "the image's code and data are copied as they are";

    const run_result dump = run(scratch, TARVEN_TEST_OBJDUMP, {"-p", (scratch / "app.exe").native()});
    EXPECT_EQ(dump.exit_code, 0) << dump.err;
    EXPECT_NE(dump.out.find(row.objdump_subsystem), std::string::npos) << dump.out;
}

// The last row turns a GUI image into a console launcher and expects subsystem 3, which shows that
// the option decides the field and not the image. The first row passes no option at all and must
// come out as GUI, the default. The third adds an icon and version data, so that the layout is
// also checked with a fuller resource section.
INSTANTIATE_TEST_SUITE_P(
    kinds, launcher_kind,
    ::testing::Values(kind_case{"gui", {}, "launcher-gui.image", 2, "(Windows GUI)"},
                      kind_case{"console", {"--console"}, "launcher-console.image", 3, "(Windows CUI)"},
                      kind_case{"console_utf8_with_icon",
                                {"--console", "--utf8", "--icon", TARVEN_TEST_ICON, "--version-info=ProductName=P"},
                                "launcher-console.image", 3, "(Windows CUI)"},
                      kind_case{"gui_image_made_console", {"--launcher-image", IMAGES / "launcher-gui.image", "--console"},
                                "launcher-gui.image", 3, "(Windows CUI)"}),
    [](const ::testing::TestParamInfo<kind_case>& info) { return std::string(info.param.label); });

// windres prints the manifest as a quoted script string, where a quote inside is doubled; hence
// the pairs of quotes round the address.
const char ACTIVE_CODE_PAGE[] =
    "<activeCodePage xmlns=\"\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\"\">UTF-8</activeCodePage>";

TEST_F(image_writer, writes_the_manifest_icon_and_version_that_windres_reads_back) {
    // A pack without options is the control: the manifest is there with its long path setting,
    // while code page, icon and version appear solely when asked for in the second half.
    pack("plain.exe", {});
    const std::string plain = resources_as_text("plain.exe");
    EXPECT_NE(plain.find("1 24 /* RT_MANIFEST */"), std::string::npos) << plain;
    EXPECT_NE(plain.find("<longPathAware"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("activeCodePage"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("ICON"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("VERSIONINFO"), std::string::npos) << plain;

    // The description is given in UTF-8, where the last letter is the two bytes C3 A9. The
    // expected \351 further down is octal for 0xE9, the single UTF-16 unit U+00E9, so the text
    // must have been converted and not copied byte by byte.
    pack("full.exe", {"--utf8", "--icon", TARVEN_TEST_ICON, "--version-info=FileDescription=Caf\xC3\xA9",
                      "--version-info=FileVersion=1.2.3.4"});
    const std::string full = resources_as_text("full.exe");
    EXPECT_NE(full.find(ACTIVE_CODE_PAGE), std::string::npos) << full;
    EXPECT_LT(full.find("<longPathAware"), full.find("activeCodePage")) << "inside windowsSettings";
    EXPECT_LT(full.find("activeCodePage"), full.find("</windowsSettings>"));
    EXPECT_NE(full.find("GROUP_ICON"), std::string::npos) << full;
    EXPECT_NE(full.find("VERSIONINFO"), std::string::npos) << full;
    EXPECT_NE(full.find("FILEVERSION 1, 2, 3, 4"), std::string::npos) << full;
    EXPECT_NE(full.find("VALUE \"FileDescription\", L\"Caf\\351\""), std::string::npos) << full;
}

// What the packer needs is its own binary and the launcher image: no compiler, linker or
// resource compiler on the PATH, and the same bytes as with them.
TEST_F(image_writer, packs_with_no_toolchain_on_the_path_and_gives_the_same_bytes) {
    // Passed as the entire environment of the child, not as an addition. The packer itself still
    // starts, because posix_spawn takes a path and does not search PATH.
    const std::vector<std::string> bare = {"PATH=/nonexistent"};
    const std::vector<std::string> options = {"--icon", TARVEN_TEST_ICON, "--version-info=ProductName=P"};
    const std::string without = pack("without.exe", options, &bare);
    const std::string with = pack("with.exe", options);
    // Two failed packs would both give empty strings and compare equal, so one of them is required
    // to hold something. The outputs have different names, hence the equality also shows that the
    // name does not enter the image.
    ASSERT_FALSE(without.empty());
    EXPECT_TRUE(without == with);
}

}  // namespace
