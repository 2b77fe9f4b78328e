// Probe for the support services: runs one operation named on its command line in a process
// of its own, so tests can watch exits and aborts.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "harness/probe_protocol.h"
#include "support/bounded_string.h"
#include "support/environment.h"
#include "support/fatal.h"

namespace {

std::string narrow(const wchar_t* text) { return text == nullptr ? "(null)" : utf8_of(text); }

std::string to_narrow_ascii(const wchar_t* text) {
    std::string result;
    for (; *text; ++text) result.push_back(static_cast<char>(*text));
    return result;
}

// bounded OPERATION CAPACITY INITIAL SOURCE: copy, append or append_char into a fresh buffer.
int bounded(int argc, wchar_t** argv) {
    if (argc < 6) return USAGE_EXIT_CODE;
    const size_t capacity = wcstoul(argv[3], nullptr, 10);
    wchar_t* buffer = static_cast<wchar_t*>(calloc(capacity + 8, sizeof(wchar_t)));
    wcscpy(buffer, argv[4]);
    if (wcscmp(argv[2], L"copy") == 0) {
        copy_wide_bounded(buffer, argv[5], capacity);
    } else if (wcscmp(argv[2], L"append") == 0) {
        append_wide_bounded(buffer, argv[5], capacity);
    } else if (wcscmp(argv[2], L"append_char") == 0) {
        append_wide_char_bounded(buffer, argv[5][0], capacity);
    } else if (wcscmp(argv[2], L"widen") == 0) {
        widen_append_bounded(buffer, to_narrow_ascii(argv[5]).c_str(), capacity);
    } else {
        return USAGE_EXIT_CODE;
    }
    printf("%s|%zu\n", narrow(buffer).c_str(), wcslen(buffer));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    use_binary_output();
    if (argc < 2) return USAGE_EXIT_CODE;
    const std::wstring operation = argv[1];
    if (operation == L"bounded") {
        return bounded(argc, argv);
    }
    if (operation == L"env_name" && argc >= 3) {
        // Reads a variable by a narrow name of any length: the name widening decides.
        const std::string name = to_narrow_ascii(argv[2]);
        printf("%s\n", narrow(get_env_narrow(name.c_str())).c_str());
        return 0;
    }
    if (operation == L"fatal_error" && argc >= 3) {
        fatal_error(to_narrow_ascii(argv[2]).c_str());
    }
    if (operation == L"fatal_system_error" && argc >= 4) {
        fatal_system_error(to_narrow_ascii(argv[2]).c_str(), wcstoul(argv[3], nullptr, 0));
    }
    if (operation == L"fatal_template_error" && argc >= 3) {
        fatal_template_error(argv[2]);
    }
    return USAGE_EXIT_CODE;
}
