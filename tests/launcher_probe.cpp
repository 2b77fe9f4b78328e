// Probe for the launcher's role detection: tells which role it takes in the environment it was
// given, or sleeps, so that tests can make it a live process of this executable.
//   role       "role=parent" or "role=child", "pid=N" and the per-run variables after detection
//   sleep MS   sleeps, then ends with 0
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "harness/probe_protocol.h"
#include "launcher/role.h"
#include "support/environment.h"

namespace {

void print_variable(const char* name) {
    const wchar_t* value = get_env_narrow(name);
    printf("%s=%s\n", name, value == nullptr ? "(null)" : utf8_of(value).c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    use_binary_output();
    const std::wstring operation = argc > 1 ? argv[1] : L"";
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
    if (operation == L"sleep" && argc >= 3) {
        Sleep(wcstoul(argv[2], nullptr, 10));
        return 0;
    }
    return USAGE_EXIT_CODE;
}
