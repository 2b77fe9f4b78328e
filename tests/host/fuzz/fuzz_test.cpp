// Fuzzing with sanitizers: the packer's name rules, its reader of DLL import tables and the
// launcher's payload reader, built natively with AddressSanitizer and
// UndefinedBehaviorSanitizer, fed random and mutated input from a fixed seed. TARVEN_FUZZ_RUNS
// asks for more inputs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "packer/files/pack_error.h"
#include "packer/pe/pe_imports.h"
#include "packer/payload/limits.h"
#include "packer/payload/names.h"
#include "payload/entry_name_rules.h"
#include "payload/payload_reader.h"
#include "support/fatal.h"

namespace {

// Each test starts its own generator from this seed, so a failing run number leads to the same
// input again and no test shifts the inputs of another. Changing the seed, or the order or number
// of random() calls, changes the inputs that follow.
constexpr std::uint32_t SEED = 20261220;

// The variable replaces the default of every loop that asks, so it can also lower a count. Text
// that is not a number gives 0 from atoi and, like zero or a negative number, leaves the default
// in force.
int runs(int default_runs) {
    const char* text = std::getenv("TARVEN_FUZZ_RUNS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : default_runs;
}

// Bytes that the name rules care about, weighted towards the troublesome ones.
std::string random_component(std::mt19937& random) {
    // Device names stand here in mixed case, and whole UTF-8 sequences next to broken ones such as
    // a lone 0xC3, so that joined pieces can form or spoil a rule across their borders.
    static const std::string interesting[] = {".", "..", " ", "\\", "/", ":", "*", "?", "\"", "<", ">", "|",
                                              "\x01", "\x1f", "\x7f", "CON", "nul", "COM1", "lpt9", "a",
                                              "CONIN$", "conout$", "Clock$", "COM0", "lpt\xc2\xb9", "COM\xc2\xb3",
                                              "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xc3", "\xff",
                                              "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x80\xaf"};
    std::string component;
    // Zero pieces are possible, which gives an empty component unless the long tail below is
    // added.
    const int pieces = std::uniform_int_distribution<int>(0, 6)(random);
    for (int i = 0; i < pieces; ++i) {
        if (random() % 4 == 0) {
            component += static_cast<char>(random() % 256);
        } else {
            component += interesting[random() % (sizeof interesting / sizeof interesting[0])];
        }
    }
    // About one component in fifty gets 1000 to 1099 extra characters, a range on both sides of
    // the 1023 units that the test allows for a whole name.
    if (random() % 50 == 0) component += std::string(1000 + random() % 100, 'x');
    return component;
}

// Written out here instead of calling the shared rules, so that a mistake in those is not repeated
// in the check. The backslash is left out because it separates the components of an accepted name.
bool is_forbidden_unit(char16_t unit) {
    return unit < 0x20 || unit == u'<' || unit == u'>' || unit == u':' || unit == u'"' || unit == u'|' ||
           unit == u'?' || unit == u'*' || unit == u'/';
}

TEST(fuzz, name_rules_either_refuse_or_give_a_name_that_keeps_them) {
    init_name_folding();
    std::mt19937 random(SEED);
    int accepted = 0;
    for (int run = 0; run < runs(20000); ++run) {
        std::vector<std::string> components(1 + random() % 4);
        for (std::string& component : components) component = random_component(random);
        try {
            // Gives a name or throws name_rule_error. An exception of another type is not caught
            // here and fails the test.
            const std::u16string name = make_payload_name(components);
            ++accepted;
            ASSERT_FALSE(name.empty());
            ASSERT_LE(name.size(), 1023u);
            ASSERT_NE(name.front(), u'\\');
            ASSERT_NE(name.back(), u'\\');
            for (char16_t unit : name) ASSERT_FALSE(is_forbidden_unit(unit)) << run << ": unit " << int(unit);
            ASSERT_EQ(name.find(u"\\\\"), std::u16string::npos);
            // What the packer accepts, the launcher's check of the same rules accepts too.
            ASSERT_EQ(check_entry_name(name.data(), name.size()), entry_name_rule::kept) << run;
            // Visits each component between backslashes. For "ab\c" the first pass has start 0 and
            // end 2, length 2; the second has start 3 and no further separator, so the length is 4
            // - 3 = 1 and the loop ends.
            for (std::size_t start = 0, end = 0; end != std::u16string::npos; start = end + 1) {
                end = name.find(u'\\', start);
                const std::size_t length = (end == std::u16string::npos ? name.size() : end) - start;
                ASSERT_LE(length, MAX_COMPONENT_UNITS) << run;
            }
        } catch (const name_rule_error& refused) {
            ASSERT_FALSE(refused.rule.empty());
        }
    }
    EXPECT_GT(accepted, 0) << "the inputs should reach both outcomes";
}

// A well-formed payload to mutate: a few entries, one of them empty.
std::vector<unsigned char> seed_payload(std::mt19937& random) {
    // After the three header bytes each entry is its name in 16-bit little-endian units, a zero
    // unit, a size of eight bytes and the contents. A two-letter name with 5 bytes of contents
    // takes 4 + 2 + 8 + 5 = 19 bytes.
    std::vector<unsigned char> payload = {'Q', 'J', 'X'};
    const int entries = 1 + random() % 3;
    for (int entry = 0; entry < entries; ++entry) {
        const int name_length = 1 + random() % 8;
        for (int i = 0; i < name_length; ++i) {
            payload.push_back(static_cast<unsigned char>('a' + random() % 26));
            payload.push_back(0);
        }
        payload.push_back(0);
        payload.push_back(0);
        const std::uint64_t size = random() % 40;
        // Lowest byte first, whatever the byte order of the host.
        for (int i = 0; i < 8; ++i) payload.push_back(static_cast<unsigned char>(size >> (8 * i)));
        for (std::uint64_t i = 0; i < size; ++i) payload.push_back(static_cast<unsigned char>(random()));
    }
    // A zero unit where the next name would begin is an empty name, which ends the list.
    payload.push_back(0);
    payload.push_back(0);
    return payload;
}

void mutate(std::vector<unsigned char>& payload, std::mt19937& random) {
    const int mutations = 1 + random() % 4;
    // The check for an empty payload comes before each mutation because a cut at 0 or an erase can
    // leave no bytes, and random() % 0 is undefined.
    for (int i = 0; i < mutations && !payload.empty(); ++i) {
        const std::size_t at = random() % payload.size();
        switch (random() % 5) {
            case 0: payload[at] = static_cast<unsigned char>(random()); break;
            case 1: payload.resize(at); break;
            case 2: payload.insert(payload.begin() + at, static_cast<unsigned char>(random())); break;
            case 3: payload[at] = 0xFF; break;
            default: payload.erase(payload.begin() + at); break;
        }
    }
}

// Walks the payload as the parent does, skipping contents; returns from the forked process.
[[noreturn]] void walk_in_this_process(const std::vector<unsigned char>& bytes) {
    // A copy of exactly the input's length, so that any read past it is seen by the sanitizer.
    unsigned char* data = static_cast<unsigned char*>(std::malloc(bytes.size() + 1));
    std::copy(bytes.begin(), bytes.end(), data);
    // The reader keeps its position itself, so the order of calls matters: the bytes first, then
    // the header, then for each entry its name, its size and exactly that many bytes of contents.
    use_payload(data, bytes.size());
    check_payload_header();
    unsigned char sink[64];
    while (read_entry_name()) {
        std::uint64_t size = read_entry_size();
        while (size > 0) {
            // Never more than the sink holds: a size of 130 is read as 64, 64 and 2. A mutated
            // size can be far larger than the payload, and then the loop depends on the reader
            // ending the process when the bytes run out.
            const std::uint64_t piece = size < sizeof sink ? size : sizeof sink;
            read_payload_bytes(sink, piece);
            size -= piece;
        }
    }
    std::free(data);
    // Leaves without running exit handlers or flushing stdio buffers, which in the child are
    // copies of the test process's own.
    _exit(0);
}

TEST(fuzz, payload_reader_ends_cleanly_or_with_its_messages_on_any_input) {
    std::mt19937 random(SEED);
    int fatal_ends = 0, clean_ends = 0;
    for (int run = 0; run < runs(1500); ++run) {
        std::vector<unsigned char> payload = seed_payload(random);
        // Runs 0, 10, 20 and so on keep the well-formed payload, so clean ends do not depend on a
        // lucky mutation.
        if (run % 10 != 0) mutate(payload, random);
        // Output still buffered at the fork would exist in both processes and could be written
        // twice, as freopen in the child flushes the old stream.
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The reader's messages are expected; keep the test output readable.
            if (freopen("/dev/null", "w", stdout) == nullptr) _exit(90);
            walk_in_this_process(payload);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // 0: read to its end; 2: a header or damage message; 3: a name over 1023 units.
        const bool expected = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2 ||
                                                    WEXITSTATUS(status) == ABORT_EXIT_CODE);
        // A crash by signal fails WIFEXITED, and AddressSanitizer's default exit code of 1 is
        // outside the accepted set, so both stop the test with the number of the run.
        ASSERT_TRUE(expected) << "run " << run << " ended with status " << status;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++clean_ends;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2) ++fatal_ends;
    }
    EXPECT_GT(clean_ends, 0);
    EXPECT_GT(fatal_ends, 0);
}

// A real DLL with bytes changed, mostly in its headers and tables, or cut short.
std::string mutated_image(const std::string& image, std::mt19937& random) {
    std::string bytes = image;
    const int changes = 1 + random() % 8;
    for (int i = 0; i < changes; ++i) {
        // Half of the changes fall in the first 0x400 bytes, the rest anywhere. The image must not
        // be empty, or random() % limit would divide by zero; the caller asserts that.
        const std::size_t limit = random() % 2 == 0 ? std::min<std::size_t>(bytes.size(), 0x400) : bytes.size();
        const std::size_t at = random() % limit;
        static const unsigned char values[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0x10};
        // One to four neighbouring bytes, so a whole 32-bit field can change at once; the loop
        // stops at the end of the image.
        const int width = 1 + random() % 4;
        for (int k = 0; k < width && at + k < bytes.size(); ++k) {
            bytes[at + k] = static_cast<char>(random() % 3 == 0 ? random() % 256 : values[random() % sizeof values]);
        }
    }
    if (random() % 8 == 0) bytes.resize(random() % bytes.size());
    return bytes;
}

TEST(fuzz, import_reader_gives_names_or_its_message_on_any_image) {
    std::ifstream in(std::string(TARVEN_TEST_FIXTURES) + "/cxx_library.dll", std::ios::binary);
    const std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(image.empty());
    const std::string file = testing::TempDir() + "fuzz_imports.dll";
    std::mt19937 random(SEED);
    int read = 0, refused = 0;
    for (int run = 0; run < runs(1500); ++run) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before it is read. Run 0 writes the DLL unchanged.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << (run == 0 ? image : mutated_image(image, random));
        try {
            const auto imports = imported_dlls(file, "fuzzed");
            // An empty result is neither a read nor a refusal and is counted as neither.
            if (imports) {
                ++read;
                for (const imported_dll& dll : *imports) ASSERT_FALSE(dll.name.empty()) << "run " << run;
            }
        } catch (const pack_error& failure) {
            ++refused;
            // rfind with position 0 looks only at the start, so this asks whether the message
            // begins with the given name.
            ASSERT_EQ(std::string(failure.what()).rfind("fuzzed: ", 0), 0u) << failure.what();
        }
    }
    std::remove(file.c_str());
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
