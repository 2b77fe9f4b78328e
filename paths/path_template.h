// Path template expansion: names in braces ("{TEMP}", "{PID}", ...) replaced by run-time values,
// the per-run ones kept in and taken from the TARVEN_ONEFILE_* environment variables.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Expands the template into the output of `capacity` code units. False: not expanded in full;
// the output then holds the text produced before the failing step.
bool expand_path_template(wchar_t* output, const wchar_t* path_template, size_t capacity);

// Removes every backslash at the end of the output.
void trim_trailing_backslashes(wchar_t* output);

// The clock as one count of 100-nanosecond intervals since 1601 (UTC): the one place it is read.
int64_t read_template_clock();

// "TIME_US" and "TIME" for a clock reading: six zero-filled digits of the microseconds within
// the second, and the count in decimal. Buffers of TIME_TEXT_CHARS bytes.
constexpr size_t TIME_TEXT_CHARS = 32;
constexpr size_t TIME_US_DIGITS = 6;
void format_time_us(int64_t clock, char* text);
void format_time(int64_t clock, char* text);
