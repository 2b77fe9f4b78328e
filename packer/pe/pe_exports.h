// The check that the application library is a 64-bit Windows DLL exporting run_code, read
// from its PE headers and export table.
#pragma once

#include "packer/pe/pe_file.h"

#include <filesystem>
#include <optional>
#include <string>

// Throws pack_error naming display when library is not a PE32+ x86-64 DLL that exports
// the function named entry.
void check_library_exports(const std::filesystem::path& library, const std::string& display,
                           const std::string& entry);

// The same for the library as opened (nullopt: no PE file).
void check_exports(const std::optional<pe_image>& library, const std::string& display, const std::string& entry);
