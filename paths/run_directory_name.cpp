// The run directory's name read against the shape in RUN_DIRECTORY_TEMPLATE: each literal unit
// as written, each variable by the rule of the value that its expansion gives.
#include "paths/run_directory_name.h"

#include <wchar.h>

#include "paths/path_template.h"
#include "paths/random_token.h"
#include "support/code_units.h"

namespace {

constexpr size_t PROCESS_ID_DIGITS_MAX = 10;
constexpr size_t SHAPE_VARIABLE_NAME_CHARS = 16;

bool is_digit(wchar_t unit) { return unit >= L'0' && unit <= L'9'; }

// The shape: the template's last component.
const wchar_t* run_directory_name_shape() {
    return wcsrchr(RUN_DIRECTORY_TEMPLATE, BACKSLASH) + 1;
}

// A decimal process id without leading zero that fits 32 bits; moves past it.
bool read_process_id(const wchar_t** position, DWORD* process_id) {
    const wchar_t* unit = *position;
    if (!is_digit(*unit) || *unit == L'0') {
        return false;
    }
    unsigned long long id = 0;
    for (size_t digits = 0; is_digit(*unit); ++unit, ++digits) {
        if (digits == PROCESS_ID_DIGITS_MAX) {
            return false;
        }
        id = id * 10 + static_cast<unsigned>(*unit - L'0');
    }
    if (id > 0xFFFFFFFFull) {
        return false;
    }
    *process_id = static_cast<DWORD>(id);
    *position = unit;
    return true;
}

// Exactly `count` units that pass the test; moves past them.
bool read_fixed_run(const wchar_t** position, size_t count, bool (*passes)(wchar_t)) {
    for (size_t index = 0; index < count; ++index) {
        if (!passes((*position)[index])) {
            return false;
        }
    }
    *position += count;
    return true;
}

// Reads the value of the named variable at the position; false for a value of another form or
// a variable that the shape does not know.
bool read_variable_value(const wchar_t* variable, const wchar_t** position, DWORD* parent_id) {
    if (wcscmp(variable, L"PID") == 0) {
        return read_process_id(position, parent_id);
    }
    if (wcscmp(variable, L"TIME_US") == 0) {
        return read_fixed_run(position, TIME_US_DIGITS, is_digit);
    }
    if (wcscmp(variable, L"RANDOM") == 0) {
        return read_fixed_run(position, RANDOM_TOKEN_LENGTH, is_random_token_character);
    }
    return false;
}

}  // namespace

bool parse_run_directory_name(const wchar_t* name, DWORD* parent_id) {
    const wchar_t* position = name;
    DWORD found_id = 0;
    for (const wchar_t* shape = run_directory_name_shape(); *shape != 0;) {
        if (*shape != OPEN_BRACE) {
            if (*position++ != *shape++) {
                return false;
            }
            continue;
        }
        wchar_t variable[SHAPE_VARIABLE_NAME_CHARS];
        size_t length = 0;
        for (++shape; *shape != CLOSE_BRACE && length + 1 < SHAPE_VARIABLE_NAME_CHARS; ++shape) {
            variable[length++] = *shape;
        }
        variable[length] = 0;
        ++shape;
        if (!read_variable_value(variable, &position, &found_id)) {
            return false;
        }
    }
    if (*position != 0) {
        return false;
    }
    *parent_id = found_id;
    return true;
}

void run_directory_name_prefix(wchar_t* output) {
    const wchar_t* shape = run_directory_name_shape();
    size_t length = 0;
    for (; shape[length] != OPEN_BRACE && shape[length] != 0; ++length) {
        output[length] = shape[length];
    }
    output[length] = 0;
}
