// libFuzzer target: any bytes read as a launcher image, and a layout that is accepted planned
// with a manifest and a payload, as packing would; a refusal is a pack_error naming the file.
#include "packer/files/pack_error.h"
#include "packer/image/launcher_image.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        const image_layout layout = read_image_layout(in, size, "fuzzed");
        const std::vector<resource> resources = {{24, 1, 0x0409, byte_buffer(300, 'm')}};
        const image_plan plan = plan_image(layout, resources, 100000, SUBSYSTEM_WINDOWS_CONSOLE, "fuzzed");
        if (plan.headers.size() != layout.headers.size() || plan.checksum_field + 4 > plan.headers.size()) std::abort();
    } catch (const pack_error& refused) {
        if (std::string(refused.what()).rfind("fuzzed: ", 0) != 0) std::abort();
    }
    return 0;
}
