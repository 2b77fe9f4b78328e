// Limits that the packer enforces and that its tests check against.
#pragma once

#include <cstdint>

#include "payload/entry_name_rules.h"
#include "payload/payload_format.h"

// A PE image addresses at most 4 GiB; the launcher's own sections and the 4 MiB that its image
// keeps for the resource section take the first few MiB, and 16 MiB of room keeps the limit
// independent of the launcher's exact size.
constexpr std::uint64_t MAX_PAYLOAD_BYTES = 0x100000000ull - 16 * 1024 * 1024;

// The launcher's name buffer holds this many code units beside its terminator.
constexpr std::size_t MAX_NAME_UNITS = MAX_ENTRY_NAME_UNITS;

// The longest file or directory name that Windows file systems hold, in UTF-16 code units.
constexpr std::size_t MAX_COMPONENT_UNITS = MAX_NAME_COMPONENT_UNITS;
