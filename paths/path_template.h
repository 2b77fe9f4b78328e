// Path template expansion: names in braces ("{TEMP}", "{PID}", ...) replaced by run-time values,
// the per-run ones kept in and taken from the TARVEN_ONEFILE_* environment variables.
#pragma once

#include <stddef.h>

// Expands the template into the output of `capacity` code units. False: not expanded in full;
// the output then holds the text produced before the failing step.
bool expand_path_template(wchar_t* output, const wchar_t* path_template, size_t capacity);
