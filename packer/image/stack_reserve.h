// The stack that run_code runs on: the image's stack reserve, which the main thread of each
// launcher process gets, the child's (which calls run_code) included. A reserve costs address
// space, not memory: pages are committed as the stack grows into them.
#pragma once

#include "packer/image/launcher_image.h"

#include <cstdint>
#include <string>

constexpr std::uint64_t DEFAULT_STACK_BYTES = 8ull << 20;
constexpr std::uint64_t MIN_STACK_BYTES = 256ull << 10;
constexpr std::uint64_t MAX_STACK_BYTES = 1ull << 30;

// The bytes that "--stack-size TEXT" asks for: digits, optionally followed by K or M (KiB,
// MiB; either case). Throws pack_error for any other form and for a size outside the bounds.
std::uint64_t parse_stack_size(const std::string& text);

// A size as --stack-size takes it: "8M" or "300K" where it divides evenly, else in bytes.
std::string stack_size_text(std::uint64_t bytes);

// The stack reserve of an image as read, and the plan's, written into its headers.
std::uint64_t stack_reserve_of(const image_layout& layout);
void set_stack_reserve(image_plan& plan, const image_layout& layout, std::uint64_t bytes);
