// --stack-size: its text, its bounds, and the stack reserve field of the image's headers.
#include "packer/image/stack_reserve.h"

#include "packer/files/file_system.h"
#include "packer/files/pack_error.h"
#include "packer/pe/pe_file.h"

namespace {

// Converts the stack size option between text and bytes, and reads or patches the stack reserve
// field in image headers. Parsing keeps the number within bounds at each step so that 64-bit
// arithmetic cannot wrap. The patch goes into the headers of a finished plan, so it belongs after
// plan_image and before write_image.
constexpr unsigned STACK_RESERVE_BYTES = 8;
constexpr std::uint64_t KIB = 1024, MIB = 1024 * 1024;

// The field lies inside the headers of every image that read_image_layout accepts with its
// data directories; a shorter optional header is checked for all the same.
bool has_stack_reserve(const image_layout& layout) {
    return layout.headers.size() >= layout.optional_header + OPTIONAL_STACK_RESERVE + STACK_RESERVE_BYTES;
}

}  // namespace

std::uint64_t parse_stack_size(const std::string& text) {
    // Returns the error instead of throwing it, so each use needs its own throw.
    const auto refuse = [&](const std::string& why) {
        return pack_error("--stack-size " + display_bytes(text) + ": " + why + "; give bytes, or a size with K or M (--stack-size " +
                          stack_size_text(DEFAULT_STACK_BYTES) + "), from " + stack_size_text(MIN_STACK_BYTES) +
                          " to " + stack_size_text(MAX_STACK_BYTES));
    };
    std::size_t digits = 0;
    std::uint64_t number = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        if (number > MAX_STACK_BYTES) throw refuse("too large");  // before it could overflow
        number = number * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    }
    const std::string unit = text.substr(digits);
    std::uint64_t scale = 1;
    if (unit == "K" || unit == "k") {
        scale = KIB;
    } else if (unit == "M" || unit == "m") {
        scale = MIB;
    } else if (!unit.empty() || digits == 0) {
        // Catches empty text and unknown units, such as "12KB".
        throw refuse("not a size");
    }
    // Dividing the limit rather than multiplying the number keeps the product below from
    // overflowing.
    if (number > MAX_STACK_BYTES / scale) throw refuse("too large");
    const std::uint64_t bytes = number * scale;
    if (bytes < MIN_STACK_BYTES) throw refuse("too small");
    if (bytes > MAX_STACK_BYTES) throw refuse("too large");
    return bytes;
}

std::string stack_size_text(std::uint64_t bytes) {
    // Picks the largest unit that divides evenly: 2097152 gives "2M", 1572864 gives "1536K" and
    // 1000 stays "1000".
    if (bytes != 0 && bytes % MIB == 0) return std::to_string(bytes / MIB) + "M";
    if (bytes != 0 && bytes % KIB == 0) return std::to_string(bytes / KIB) + "K";
    return std::to_string(bytes);
}

std::uint64_t stack_reserve_of(const image_layout& layout) {
    // Here 0 means that the headers are too short for the field, whereas set_stack_reserve throws
    // in that case.
    if (!has_stack_reserve(layout)) return 0;
    return read_little_endian(&layout.headers[layout.optional_header + OPTIONAL_STACK_RESERVE], STACK_RESERVE_BYTES);
}

void set_stack_reserve(image_plan& plan, const image_layout& layout, std::uint64_t bytes) {
    if (!has_stack_reserve(layout)) throw pack_error("the launcher image has no stack reserve field");
    // The offset comes from the layout, so plan has to be made from that same layout.
    write_little_endian(&plan.headers[layout.optional_header + OPTIONAL_STACK_RESERVE], bytes, STACK_RESERVE_BYTES);
}
