// Decimal text of integers into fixed narrow buffers, without the C library's formatting.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Room for the decimal text of a process id, with its terminator.
constexpr size_t PROCESS_ID_TEXT_CHARS = 128;

// Writes the value in decimal, zero-padded to at least `minimum_digits` digits after any
// sign, and terminates it. Aborts when the text and terminator do not fit in `capacity`.
void format_decimal(char* text, size_t capacity, int64_t value, unsigned minimum_digits = 1);
