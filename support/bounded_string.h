// Bounded copies and appends into fixed-capacity wide-string buffers. Capacities count code
// units with the terminator's slot; an operation that would overflow aborts the process.
#pragma once

#include <stddef.h>

void copy_wide_bounded(wchar_t* destination, const wchar_t* source, size_t capacity);
void append_wide_bounded(wchar_t* destination, const wchar_t* source, size_t capacity);
void append_wide_char_bounded(wchar_t* destination, wchar_t code_unit, size_t capacity);

// Appends a narrow string, each byte converted by itself into one code unit.
void widen_append_bounded(wchar_t* destination, const char* source, size_t capacity);

// Aborts unless the buffer holds a terminator within its capacity.
void require_terminated(const wchar_t* buffer, size_t capacity);
