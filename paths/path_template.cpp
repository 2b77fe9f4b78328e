// Path template expansion. The per-run values ("RANDOM", "TIME_US", "TIME") are drawn once and
// kept in the environment, so a child that inherits it expands a template to the same text.
#include "paths/path_template.h"

#include <windows.h>
#include <shlobj.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <wctype.h>

#include "paths/random_token.h"
#include "support/bounded_string.h"
#include "support/code_units.h"
#include "support/decimal_text.h"
#include "support/environment.h"
#include "support/fatal.h"
#include "support/program_arguments.h"
#include "support/shell_functions.h"

namespace {

constexpr size_t TEMPLATE_VARIABLE_NAME_CHARS = 1024;
constexpr wchar_t EXECUTABLE_SUFFIX[] = L".exe";
constexpr size_t EXECUTABLE_SUFFIX_CHARS = 4;
constexpr wchar_t PROGRAM_TEMPLATE[] = L"{PROGRAM}";

// Appends the narrow text, widened, with the same abort on overflow as every value.
void append_narrow_value(wchar_t* output, const char* text, size_t capacity) {
    widen_append_bounded(output, text, capacity);
}

// "X:\" or "\\": a drive's root or a UNC or device path, not one the current directory completes.
bool is_absolute_directory_path(const wchar_t* path) {
    const bool drive_root = path[0] != 0 && path[1] == COLON && path[2] == BACKSLASH;
    return drive_root || (path[0] == BACKSLASH && path[1] == BACKSLASH);
}

// The value is a path the platform gave in full, and absolute. A call that fails or does not
// fit (a TEMP longer than it accepts), or a relative result, fails the expansion: a directory
// built on it would land in the root of the current drive or below the current directory.
bool append_temp(wchar_t* output, size_t capacity) {
    const size_t length = wcslen(output);
    const DWORD room = static_cast<DWORD>(capacity - length);
    const DWORD written = GetTempPathW(room, output + length);
    if (written == 0 || written >= room || !is_absolute_directory_path(output + length)) {
        output[length] = 0;
        return false;
    }
    trim_trailing_backslashes(output);
    return true;
}

bool append_program(wchar_t* output, size_t capacity) {
    if (program_arguments == nullptr || program_arguments[0] == nullptr) {
        abnormal_exit();
    }
    append_wide_bounded(output, program_arguments[0], capacity);
    return true;
}

// Expands "{PROGRAM}" at the output's end, then cuts a final ".exe" in any case.
bool append_program_base(wchar_t* output, size_t capacity) {
    const size_t start = wcslen(output);
    if (!expand_path_template(output + start, PROGRAM_TEMPLATE, capacity - start)) {
        return false;
    }
    const size_t length = wcslen(output + start);
    if (length >= EXECUTABLE_SUFFIX_CHARS &&
        _wcsicmp(output + start + length - EXECUTABLE_SUFFIX_CHARS, EXECUTABLE_SUFFIX) == 0) {
        output[start + length - EXECUTABLE_SUFFIX_CHARS] = 0;
    }
    return true;
}

// Expands "{PROGRAM}" at the output's end, then cuts it at its last backslash.
bool append_program_dir(wchar_t* output, size_t capacity) {
    const size_t start = wcslen(output);
    if (!expand_path_template(output + start, PROGRAM_TEMPLATE, capacity - start)) {
        return false;
    }
    wchar_t* last_backslash = wcsrchr(output + start, BACKSLASH);
    if (last_backslash != nullptr) {
        *last_backslash = 0;
    }
    return true;
}

bool append_pid(wchar_t* output, size_t capacity) {
    const wchar_t* parent = get_env_narrow("TARVEN_ONEFILE_PARENT");
    if (parent != nullptr) {
        for (const wchar_t* digit = parent; *digit != 0; ++digit) {
            if (!iswctype(*digit, _DIGIT)) {
                abnormal_exit();
            }
        }
        append_wide_bounded(output, parent, capacity);
        return true;
    }
    char text[PROCESS_ID_TEXT_CHARS];
    format_decimal(text, sizeof text, GetCurrentProcessId());
    append_narrow_value(output, text, capacity);
    return true;
}

bool append_folder(wchar_t* output, size_t capacity, int folder) {
    wchar_t path[MAX_PATH];
    if (shell_get_folder_path(folder, path) != S_OK) {
        return false;  // S_FALSE too: the folder does not exist
    }
    append_wide_bounded(output, path, capacity);
    trim_trailing_backslashes(output);
    return true;
}

// Appends the variable's value, drawing and storing it first when the environment lacks it.
using compute_value = void (*)(wchar_t* value);

bool append_kept_value(wchar_t* output, size_t capacity, const char* variable, compute_value compute) {
    const wchar_t* kept = get_env_narrow(variable);
    if (kept != nullptr) {
        append_wide_bounded(output, kept, capacity);
        return true;
    }
    wchar_t value[TIME_TEXT_CHARS];
    compute(value);
    set_env_narrow(variable, value);  // not examined: the value still serves this expansion
    append_wide_bounded(output, value, capacity);
    return true;
}

void widen_time_text(const char* text, wchar_t* value) {
    value[0] = 0;
    widen_append_bounded(value, text, TIME_TEXT_CHARS);
}

void compute_random(wchar_t* value) { random_token(value); }

void compute_time_us(wchar_t* value) {
    char text[TIME_TEXT_CHARS];
    format_time_us(read_template_clock(), text);
    widen_time_text(text, value);
}

void compute_time(wchar_t* value) {
    char text[TIME_TEXT_CHARS];
    format_time(read_template_clock(), text);
    widen_time_text(text, value);
}

// Looks the name up without regard to case and appends its value. False: no such variable,
// or its value could not be had.
bool append_variable(wchar_t* output, size_t capacity, const wchar_t* name) {
    if (_wcsicmp(name, L"TEMP") == 0) return append_temp(output, capacity);
    if (_wcsicmp(name, L"PROGRAM") == 0) return append_program(output, capacity);
    if (_wcsicmp(name, L"PROGRAM_BASE") == 0) return append_program_base(output, capacity);
    if (_wcsicmp(name, L"PROGRAM_DIR") == 0) return append_program_dir(output, capacity);
    if (_wcsicmp(name, L"PID") == 0) return append_pid(output, capacity);
    if (_wcsicmp(name, L"HOME") == 0) return append_folder(output, capacity, CSIDL_PROFILE);
    if (_wcsicmp(name, L"CACHE_DIR") == 0) return append_folder(output, capacity, CSIDL_LOCAL_APPDATA);
    if (_wcsicmp(name, L"RANDOM") == 0) return append_kept_value(output, capacity, "TARVEN_ONEFILE_RANDOM", compute_random);
    if (_wcsicmp(name, L"TIME_US") == 0) return append_kept_value(output, capacity, "TARVEN_ONEFILE_TIME_US", compute_time_us);
    if (_wcsicmp(name, L"TIME") == 0) return append_kept_value(output, capacity, "TARVEN_ONEFILE_START", compute_time);
    return false;
}

}  // namespace

// Braces are reserved. A "}" with no name open makes the expansion fail, like an unknown name,
// so that a malformed template is reported rather than taken literally. A name longer than
// `variable_name` holds can match no variable: it is read to its end and then fails.
bool expand_path_template(wchar_t* output, const wchar_t* path_template, size_t capacity) {
    output[0] = 0;
    wchar_t variable_name[TEMPLATE_VARIABLE_NAME_CHARS];
    size_t name_length = 0;
    bool reading_name = false;
    bool name_too_long = false;
    size_t length = 0;
    for (const wchar_t* unit = path_template; *unit != 0; ++unit) {
        if (*unit == OPEN_BRACE) {
            reading_name = true;
            name_length = 0;
            name_too_long = false;
        } else if (*unit == CLOSE_BRACE) {
            if (!reading_name || name_too_long) {
                return false;
            }
            variable_name[name_length] = 0;
            reading_name = false;
            if (!append_variable(output, capacity, variable_name)) {
                return false;
            }
            length = wcslen(output);
        } else if (reading_name) {
            if (name_length + 1 < TEMPLATE_VARIABLE_NAME_CHARS) {
                variable_name[name_length++] = *unit;
            } else {
                name_too_long = true;
            }
        } else {
            if (length + 2 > capacity) {
                return false;  // literal text that does not fit fails, it does not abort
            }
            output[length++] = *unit;
            output[length] = 0;
        }
    }
    return true;  // a name still open at the end is dropped
}

void trim_trailing_backslashes(wchar_t* output) {
    size_t length = wcslen(output);
    while (length > 0 && output[length - 1] == BACKSLASH) {
        output[--length] = 0;
    }
}

int64_t read_template_clock() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

void format_time_us(int64_t clock, char* text) {
    format_decimal(text, TIME_TEXT_CHARS, (clock / 10) % 1000000, TIME_US_DIGITS);
}

void format_time(int64_t clock, char* text) {
    format_decimal(text, TIME_TEXT_CHARS, clock);
}
