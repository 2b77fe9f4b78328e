// Probe for the support services, executable paths and role detection: runs one operation
// named on its command line in a process of its own, so tests can watch exits and aborts.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "launcher/role.h"
#include "paths/executable_path.h"
#include "support/bounded_string.h"
#include "support/environment.h"
#include "support/fatal.h"

namespace {

std::string narrow(const wchar_t* text) {
    if (text == nullptr) return "(null)";
    std::string result;
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    result.resize(size > 0 ? size - 1 : 0);
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    return result;
}

std::string to_narrow_ascii(const wchar_t* text) {
    std::string result;
    for (; *text; ++text) result.push_back(static_cast<char>(*text));
    return result;
}

void print_variable(const char* name) {
    printf("%s=%s\n", name, narrow(get_env_narrow(name)).c_str());
}

// bounded OPERATION CAPACITY INITIAL SOURCE: copy, append or append_char into a fresh buffer.
int bounded(int argc, wchar_t** argv) {
    if (argc < 6) return 64;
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
        return 64;
    }
    printf("%s|%zu\n", narrow(buffer).c_str(), wcslen(buffer));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 2) return 64;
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
    if (operation == L"role") {
        const launcher_role role = detect_role();
        printf("role=%s\n", role == launcher_role::child ? "child" : "parent");
        printf("pid=%lu\n", GetCurrentProcessId());
        print_variable("TARVEN_ONEFILE_PARENT");
        print_variable("TARVEN_ONEFILE_START");
        print_variable("TARVEN_ONEFILE_TIME_US");
        print_variable("TARVEN_ONEFILE_RANDOM");
        return 0;
    }
    if (operation == L"own_path") {
        printf("resolved=%s\n", narrow(get_own_executable_path(true)).c_str());
        printf("plain=%s\n", narrow(get_own_executable_path(false)).c_str());
        return 0;
    }
    if (operation == L"sleep" && argc >= 3) {
        Sleep(wcstoul(argv[2], nullptr, 10));
        return 0;
    }
    return 64;
}
