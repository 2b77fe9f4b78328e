// The payload's byte format and the streaming of file contents.
#include "packer/payload/payload_writer.h"

#include "packer/files/file_system.h"
#include "packer/files/little_endian.h"
#include "packer/files/pack_error.h"
#include "packer/payload/names.h"
#include "payload/payload_format.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Streams a payload into a byte_sink: the header, each entry's name, size and contents, then the
// end marker. Entry sizes were taken beforehand and payload_bytes computes the total from them, so
// copying holds every source file to its recorded size. The file variants send the same stream
// through a file_sink, which has to be closed explicitly for a late write error to be seen.
// Progress is counted as the bytes pass.
constexpr std::size_t COPY_BUFFER_BYTES = 1024 * 1024;
constexpr double MIB = 1024.0 * 1024.0;
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);

using file_handle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

class progress_line {
public:
    progress_line(bool enabled, const std::vector<pack_entry>& entries) : enabled_(enabled) {
        for (const pack_entry& entry : entries) total_bytes_ += entry.size;
        total_files_ = entries.size();
    }

    // Counts before it decides whether to print, so a call inside the interval loses nothing and
    // finish shows the full totals.
    void advance(std::uint64_t bytes, bool file_done) {
        done_bytes_ += bytes;
        done_files_ += file_done ? 1 : 0;
        const auto now = std::chrono::steady_clock::now();
        if (!enabled_ || now - last_shown_ < PROGRESS_INTERVAL) return;
        last_shown_ = now;
        show();
    }

    void finish() {
        if (!enabled_) return;
        show();
        std::fputc('\n', stderr);
    }

private:
    void show() const {
        std::fprintf(stderr, "\rtarven-pack: packed %zu/%zu files, %.1f/%.1f MiB", done_files_,
                     total_files_, done_bytes_ / MIB, total_bytes_ / MIB);
        std::fflush(stderr);
    }

    bool enabled_;
    std::size_t total_files_ = 0, done_files_ = 0;
    std::uint64_t total_bytes_ = 0, done_bytes_ = 0;
    std::chrono::steady_clock::time_point last_shown_{};
};

// Owns the open file. When an exception skips close, the handle's destructor still closes the
// file, but without looking at the result.
class file_sink : public byte_sink {
public:
    explicit file_sink(const std::filesystem::path& path) : path_(path), file_(open_file(path, "wb"), std::fclose) {
        if (!file_) fail();
    }

    void write(const void* data, std::size_t count) override {
        if (count != 0 && std::fwrite(data, 1, count, file_.get()) != count) fail();
    }

    void close() {
        // Released first, so that a failing fclose is not followed by a second close from the
        // destructor. fclose flushes buffered data, so a full disk may show up only here.
        std::FILE* file = file_.release();
        if (std::fclose(file) != 0) fail();
    }

private:
    [[noreturn]] void fail() const {
        throw pack_error(shown(path_) + ": cannot be written: " + std::strerror(errno));
    }

    std::filesystem::path path_;
    file_handle file_;
};

// Copies exactly entry.size bytes; a file that is shorter or longer by now has changed since
// its size was taken and would make a payload that lies about it.
void put_field(byte_sink& out, std::uint64_t value, unsigned width) {
    std::uint8_t field[8];
    write_little_endian(field, value, width);
    out.write(field, width);
}

void copy_content(byte_sink& out, const pack_entry& entry, std::vector<char>& buffer,
                  progress_line& progress) {
    const file_handle in(open_file(entry.source, "rb"), std::fclose);
    if (!in) throw pack_error(entry.display + ": cannot be read: " + std::strerror(errno));
    std::uint64_t left = entry.size;
    while (left > 0) {
        const std::size_t wanted = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
        const std::size_t got = std::fread(buffer.data(), 1, wanted, in.get());
        // fread falls short at the end of the file as well as on an error; ferror tells the two
        // apart.
        if (got != wanted) {
            if (std::ferror(in.get())) {
                throw pack_error(entry.display + ": cannot be read: " + std::strerror(errno));
            }
            throw pack_error(entry.display + ": became shorter while it was being packed");
        }
        out.write(buffer.data(), got);
        left -= got;
        progress.advance(got, false);
    }
    // Asks for one byte beyond the recorded size, which a file that has not grown cannot deliver.
    if (std::fgetc(in.get()) != EOF) throw pack_error(entry.display + ": grew while it was being packed");
    // Counts the file without adding bytes; for an empty file this is the only call.
    progress.advance(0, true);
}

void write_entries(byte_sink& out, const std::vector<pack_entry>& entries, progress_line& progress) {
    std::vector<char> buffer(COPY_BUFFER_BYTES);
    out.write(PAYLOAD_HEADER, PAYLOAD_HEADER_BYTES);
    for (const pack_entry& entry : entries) {
        for (const char16_t unit : entry.name) put_field(out, unit, NAME_CODE_UNIT_BYTES);
        put_field(out, 0, NAME_CODE_UNIT_BYTES);
        put_field(out, entry.size, ENTRY_SIZE_FIELD_BYTES);
        copy_content(out, entry, buffer, progress);
    }
    // Zero bytes stand where the next name would begin, so a reader finds an empty name and stops.
    put_field(out, 0, END_MARKER_BYTES);
}

}  // namespace

// Must mirror write_entries field by field. With two-byte units, an a.dll of 100 bytes adds 2 * (5
// + 1) = 12 for the name and its terminator, then the size field, then 100.
std::uint64_t payload_bytes(const std::vector<pack_entry>& entries) {
    std::uint64_t total = PAYLOAD_HEADER_BYTES + END_MARKER_BYTES;
    for (const pack_entry& entry : entries) {
        total += NAME_CODE_UNIT_BYTES * (entry.name.size() + 1) + ENTRY_SIZE_FIELD_BYTES + entry.size;
    }
    return total;
}

void write_payload(byte_sink& output, const std::vector<pack_entry>& entries, bool show_progress) {
    progress_line progress(show_progress, entries);
    write_entries(output, entries, progress);
    progress.finish();
}

void write_payload(const std::filesystem::path& output, const std::vector<pack_entry>& entries, bool show_progress) {
    write_payload_file(output, [&](byte_sink& out) { write_payload(out, entries, show_progress); });
}

void write_payload_file(const std::filesystem::path& output, const std::function<void(byte_sink&)>& write) {
    file_sink out(output);
    write(out);
    out.close();
}
