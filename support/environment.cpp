// Environment access: wide reads into a 32768-unit buffer, names widened from narrow constants.
#include "support/environment.h"

#include <windows.h>
#include <wchar.h>

#include "support/bounded_string.h"

namespace {

constexpr DWORD ENVIRONMENT_VALUE_CHARS = 32768;
constexpr size_t ENVIRONMENT_VARIABLE_NAME_CHARS = 40;

void widen_name(wchar_t (&wide_name)[ENVIRONMENT_VARIABLE_NAME_CHARS], const char* name) {
    wide_name[0] = 0;
    widen_append_bounded(wide_name, name, ENVIRONMENT_VARIABLE_NAME_CHARS);
}

}  // namespace

wchar_t* get_env_wide(const wchar_t* name) {
    static wchar_t value[ENVIRONMENT_VALUE_CHARS];
    const DWORD length = GetEnvironmentVariableW(name, value, ENVIRONMENT_VALUE_CHARS);
    // 0 is absent or empty; the capacity or more is the size a value that does not fit needs.
    if (length == 0 || length >= ENVIRONMENT_VALUE_CHARS) {
        return nullptr;
    }
    return _wcsdup(value);
}

wchar_t* get_env_narrow(const char* name) {
    wchar_t wide_name[ENVIRONMENT_VARIABLE_NAME_CHARS];
    widen_name(wide_name, name);
    return get_env_wide(wide_name);
}

bool set_env_narrow(const char* name, const wchar_t* value) {
    wchar_t wide_name[ENVIRONMENT_VARIABLE_NAME_CHARS];
    widen_name(wide_name, name);
    return SetEnvironmentVariableW(wide_name, value) != FALSE;
}
