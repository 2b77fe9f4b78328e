// libFuzzer target: any bytes read as an .ico file, and the resources it gives laid out as a
// resource section; a refusal is a pack_error naming the file, and the images never take more
// bytes than the file.
#include "packer/files/pack_error.h"
#include "packer/image/resource_section.h"
#include "packer/image/resources.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const byte_buffer icon(data, data + size);
    try {
        const std::vector<resource> resources = icon_resources(icon, "fuzzed");
        std::size_t image_bytes = 0;
        for (std::size_t i = 0; i + 1 < resources.size(); ++i) image_bytes += resources[i].data.size();
        if (image_bytes > size) std::abort();
        if (resource_section(resources, 0x2000).empty()) std::abort();
    } catch (const pack_error& refused) {
        if (std::string(refused.what()).rfind("fuzzed: ", 0) != 0) std::abort();
    }
    return 0;
}
