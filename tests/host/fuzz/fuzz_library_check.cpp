// libFuzzer target: any bytes read as the application library, through the export check and
// the import and delay-load tables; a refusal is a pack_error naming the file.
#include "packer/files/pack_error.h"
#include "packer/pe/pe_exports.h"
#include "packer/pe/pe_imports.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const byte_buffer bytes(data, data + size);
    try {
        const std::optional<pe_image> library = pe_image_of(bytes, "fuzzed");
        try {
            check_exports(library, "fuzzed", "run_code");
        } catch (const pack_error& refused) {
            if (std::string(refused.what()).rfind("fuzzed: ", 0) != 0) std::abort();
        }
        if (library) {
            if (const auto imports = imported_dlls(*library)) {
                for (const imported_dll& dll : *imports) {
                    if (dll.name.empty() || dll.name.size() > 255) std::abort();
                }
            }
        }
    } catch (const pack_error& refused) {
        if (std::string(refused.what()).rfind("fuzzed: ", 0) != 0) std::abort();
    }
    return 0;
}
