// The DLLs that the payload's DLLs import, statically and delay-loaded, followed transitively:
// each one that is neither in the payload nor part of Windows is reported with the DLL that
// imports it, or added to the payload's top directory from a --dll-path directory.
#pragma once

#include "packer/payload/entries.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct dll_check {
    std::vector<std::filesystem::path> search_directories;  // --dll-path, searched in this order
    bool strict = false;                                     // a missing DLL fails the packing
    bool name_added = false;  // each DLL added from a search directory is named on standard error
};

// Checks every DLL of entries (the application library and each entry named *.dll) and what
// they import, transitively. A DLL counts as present when the payload's top directory or the
// importer's own directory holds it, compared without regard to case. A missing DLL that a
// search directory holds is appended to entries at the top, in payload-name order, and checked
// in turn (with name_added, a line on standard error names it, where it came from and what
// imports it). The rest is reported on standard error, one line per DLL in name order, with
// where it was looked for: as a warning, or with strict as an error, when pack_error naming
// shown_output is thrown after the lines.
void resolve_missing_dlls(std::vector<pack_entry>& entries, const dll_check& check, const std::string& shown_output);
