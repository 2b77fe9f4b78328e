// The resource section of an image: the directory tree of types, names and languages that
// Windows walks, its data entries and the resources' data.
#pragma once

#include "packer/files/little_endian.h"
#include "packer/image/resources.h"

#include <cstdint>
#include <vector>

// The section's bytes for resources, laid out to be loaded at section_address (the data
// entries hold addresses, not offsets). Directories are sorted by id, as the loader's binary
// search needs, and carry no time stamp, so the same resources give the same bytes.
byte_buffer resource_section(const std::vector<resource>& resources, std::uint32_t section_address);
