// The compressed payload: its entry order, the cutting of the files' bytes into blocks, the
// threads that compress them, and the layout of header, index, block table and frames.
#include "packer/payload/compressed_payload.h"

#include "packer/files/file_system.h"
#include "packer/files/little_endian.h"
#include "packer/files/pack_error.h"
#include "payload/compressed_format.h"
#include "payload/payload_format.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using file_handle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Plain fseek takes a long, which has 32 bits on Windows and could not reach past 2 GiB, hence the
// 64-bit call of either platform.
bool seek_to(std::FILE* file, std::uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// The extension of a name's last component, ASCII upper case folded to lower case.
std::u16string extension_key(const std::u16string& name) {
    const std::size_t component = name.find_last_of(u"\\/");
    const std::size_t dot = name.find_last_of(u'.');
    // A dot before the last separator belongs to a directory, so "lib.d\readme" has the empty key,
    // as has a name with no dot at all; ".config" has the key "config".
    if (dot == std::u16string::npos || (component != std::u16string::npos && dot < component)) return {};
    std::u16string key = name.substr(dot + 1);
    for (char16_t& unit : key) {
        if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    }
    return key;
}

// Where each entry's bytes begin in the concatenation of all of them.
std::vector<std::uint64_t> entry_offsets(const std::vector<pack_entry>& entries, std::uint64_t& total) {
    std::vector<std::uint64_t> offsets;
    offsets.reserve(entries.size());
    total = 0;
    for (const pack_entry& entry : entries) {
        // The offset is taken before the size is added: sizes 10, 0 and 5 give offsets 0, 10 and
        // 10 and a total of 15. The offsets never fall, which the binary search in read_block
        // relies on.
        offsets.push_back(total);
        total += entry.size;
    }
    return offsets;
}

// Reads the block's bytes from the files it holds parts of. A file whose end lies in the block
// must end there: one that grew or shrank since its size was taken would make the index lie.
void read_block(const std::vector<pack_entry>& entries, const std::vector<std::uint64_t>& offsets,
                std::uint64_t start, std::uint64_t length, std::vector<std::uint8_t>& bytes) {
    bytes.resize(static_cast<std::size_t>(length));
    const std::uint64_t end = start + length;
    // Steps back from the first offset beyond start to the last entry that begins at or before it.
    // With offsets 0, 10 and 10, start 4 gives entry 0 and start 10 gives entry 2, past the empty
    // one. The first offset is 0, so there is always an entry to step back to.
    std::size_t first = static_cast<std::size_t>(
        std::upper_bound(offsets.begin(), offsets.end(), start) - offsets.begin() - 1);
    for (std::size_t i = first; i < entries.size() && offsets[i] < end; ++i) {
        const pack_entry& entry = entries[i];
        if (entry.size == 0) continue;
        // Cuts the entry to what lies in this block. An entry of 20 bytes at offset 10 and a block
        // from 16 to 32 share 16 to 30: the read starts 6 bytes into the file and fills the block
        // from its first byte.
        const std::uint64_t part_start = std::max(offsets[i], start);
        const std::uint64_t part_end = std::min(offsets[i] + entry.size, end);
        if (part_start >= part_end) continue;
        // Opened anew for each part, so workers reading different blocks of one file do not share
        // a file position.
        const file_handle in(open_file(entry.source, "rb"), std::fclose);
        if (!in) throw pack_error(entry.display + ": cannot be read: " + std::strerror(errno));
        const std::uint64_t within = part_start - offsets[i];
        if (within != 0 && !seek_to(in.get(), within)) {
            throw pack_error(entry.display + ": cannot be read: " + std::strerror(errno));
        }
        const std::size_t wanted = static_cast<std::size_t>(part_end - part_start);
        const std::size_t got = std::fread(bytes.data() + (part_start - start), 1, wanted, in.get());
        if (got != wanted) {
            if (std::ferror(in.get())) throw pack_error(entry.display + ": cannot be read: " + std::strerror(errno));
            throw pack_error(entry.display + ": became shorter while it was being packed");
        }
        // Just the block with the entry's last byte looks for one more; in earlier blocks further
        // bytes are expected.
        if (part_end == offsets[i] + entry.size && std::fgetc(in.get()) != EOF) {
            throw pack_error(entry.display + ": grew while it was being packed");
        }
    }
}

std::vector<std::uint8_t> compress_block(ZSTD_CCtx* context, const std::vector<std::uint8_t>& raw) {
    // The bound is the worst case for this input, so the frame cannot run out of room. The spare
    // capacity is given back afterwards because all frames stay in memory until the payload is
    // written.
    std::vector<std::uint8_t> frame(ZSTD_compressBound(raw.size()));
    const std::size_t written = ZSTD_compress2(context, frame.data(), frame.size(), raw.data(), raw.size());
    if (ZSTD_isError(written)) throw pack_error(std::string("compression failed: ") + ZSTD_getErrorName(written));
    frame.resize(written);
    frame.shrink_to_fit();
    return frame;
}

struct context_deleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// Only the level, the window and the frame's fields: the same inputs give the same frames with
// any number of threads and on any host.
std::unique_ptr<ZSTD_CCtx, context_deleter> block_compressor(int level) {
    // The parameters stay set on the context from one ZSTD_compress2 call to the next, so a worker
    // sets up one context and uses it for all its blocks. A context must not serve two threads at
    // once.
    std::unique_ptr<ZSTD_CCtx, context_deleter> context(ZSTD_createCCtx());
    if (!context) throw pack_error("out of memory for the compressor");
    const auto set = [&](ZSTD_cParameter parameter, int value) {
        const std::size_t result = ZSTD_CCtx_setParameter(context.get(), parameter, value);
        if (ZSTD_isError(result)) throw pack_error(std::string("compressor set-up failed: ") + ZSTD_getErrorName(result));
    };
    set(ZSTD_c_compressionLevel, level);
    set(ZSTD_c_windowLog, BLOCK_WINDOW_LOG);
    set(ZSTD_c_checksumFlag, 1);
    set(ZSTD_c_contentSizeFlag, 1);
    set(ZSTD_c_dictIDFlag, 0);
    return context;
}

class block_progress {
public:
    block_progress(bool enabled, std::size_t total) : enabled_(enabled), total_(total) {}

    void block_done() {
        if (!enabled_) return;
        // Counting and printing happen under one lock, so the numbers shown never go backwards.
        // The carriage return rewrites the same line, and the newline comes with the last block.
        const std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        std::fprintf(stderr, "\rtarven-pack: compressed %zu/%zu blocks", done_, total_);
        if (done_ == total_) std::fputc('\n', stderr);
        std::fflush(stderr);
    }

private:
    bool enabled_;
    std::size_t total_, done_ = 0;
    std::mutex mutex_;
};

}  // namespace

std::vector<pack_entry> compressed_entry_order(const std::vector<pack_entry>& entries) {
    std::vector<pack_entry> ordered(entries);
    // The first entry is the application library and keeps its place; up to two entries leave
    // nothing to sort, and an empty list has no begin() + 1. For app.dll, b.TXT, a.dll, c.txt the
    // order becomes app.dll, a.dll, b.TXT, c.txt.
    if (ordered.size() > 2) {
        std::stable_sort(ordered.begin() + 1, ordered.end(), [](const pack_entry& a, const pack_entry& b) {
            return extension_key(a.name) < extension_key(b.name);
        });
    }
    return ordered;
}

// Has to count exactly what write puts out, so a part added to one belongs in the other too.
std::uint64_t compressed_payload::size() const {
    std::uint64_t total = head.size();
    for (const auto& frame : frames) total += frame.size();
    return total;
}

void compressed_payload::write(byte_sink& output) const {
    output.write(head.data(), head.size());
    // Frames follow in block order with nothing between them: the block table holds sizes but no
    // offsets, so a frame's place is the sum of the stored sizes before it.
    for (const auto& frame : frames) output.write(frame.data(), frame.size());
}

compressed_payload compress_payload(const std::vector<pack_entry>& entries, int level, bool show_progress) {
    compressed_payload payload;
    const std::vector<std::uint64_t> offsets = entry_offsets(entries, payload.raw_bytes);
    // Rounds up: with blocks of 16 MiB, 40 MiB make three, the last of 8 MiB. No bytes at all make
    // no blocks.
    const std::uint64_t block_count = (payload.raw_bytes + MAX_BLOCK_RAW_BYTES - 1) / MAX_BLOCK_RAW_BYTES;
    if (block_count > MAX_BLOCK_COUNT) {
        throw pack_error("the files hold " + std::to_string(payload.raw_bytes) + " bytes, more than the " +
                         std::to_string(std::uint64_t{MAX_BLOCK_COUNT} * MAX_BLOCK_RAW_BYTES) +
                         " bytes (64 GiB) that a compressed payload can hold");
    }
    // Sized before any thread starts, so that workers can store into their own elements without a
    // lock and nothing moves under them.
    payload.frames.resize(static_cast<std::size_t>(block_count));

    std::atomic<std::size_t> next_block{0};
    std::atomic<bool> failed{false};
    // An exception that left a thread's function would end the process, so the first one is kept
    // here and thrown again by the calling thread after the joins.
    std::exception_ptr failure;
    std::mutex failure_mutex;
    block_progress progress(show_progress, payload.frames.size());
    const auto work = [&] {
        try {
            const auto context = block_compressor(level);
            std::vector<std::uint8_t> raw;
            // The atomic increment hands a block number to one worker only. A failure elsewhere is
            // noticed between blocks, so a worker finishes the block it has in hand before it
            // stops.
            for (std::size_t block = next_block++; block < payload.frames.size() && !failed; block = next_block++) {
                const std::uint64_t start = std::uint64_t{block} * MAX_BLOCK_RAW_BYTES;
                read_block(entries, offsets, start, std::min<std::uint64_t>(MAX_BLOCK_RAW_BYTES, payload.raw_bytes - start), raw);
                payload.frames[block] = compress_block(context.get(), raw);
                progress.block_done();
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            failed = true;
        }
    };
    // hardware_concurrency may return 0, which the outer max turns into 1. Eight processors and
    // three blocks make three threads: two started here and the calling one, which works as well.
    const std::size_t threads = std::max<std::size_t>(
        1, std::min<std::size_t>(std::thread::hardware_concurrency(), payload.frames.size()));
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < threads; ++i) workers.emplace_back(work);
    work();
    // The workers use this function's locals by reference, so they must all have ended before
    // failure is read or the function is left.
    for (std::thread& worker : workers) worker.join();
    if (failure) std::rethrow_exception(failure);

    // Built after the compression because the block table needs the frames' final sizes.
    byte_buffer& head = payload.head;
    head.assign(COMPRESSED_PAYLOAD_HEADER, COMPRESSED_PAYLOAD_HEADER + COMPRESSED_PAYLOAD_HEADER_BYTES);
    for (const pack_entry& entry : entries) {
        for (const char16_t unit : entry.name) put_little_endian(head, unit, NAME_CODE_UNIT_BYTES);
        put_little_endian(head, 0, NAME_CODE_UNIT_BYTES);
        put_little_endian(head, entry.size, ENTRY_SIZE_FIELD_BYTES);
    }
    // Stands where the next entry's name would begin and so ends the index.
    put_little_endian(head, 0, END_MARKER_BYTES);
    put_little_endian(head, block_count, BLOCK_COUNT_FIELD_BYTES);
    for (std::size_t block = 0; block < payload.frames.size(); ++block) {
        const std::uint64_t start = std::uint64_t{block} * MAX_BLOCK_RAW_BYTES;
        put_little_endian(head, payload.frames[block].size(), BLOCK_STORED_FIELD_BYTES);
        put_little_endian(head, std::min<std::uint64_t>(MAX_BLOCK_RAW_BYTES, payload.raw_bytes - start),
                          BLOCK_RAW_FIELD_BYTES);
    }
    return payload;
}
