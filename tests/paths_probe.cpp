// Probe for path template expansion: expands one template in a process of its own, so tests
// choose its environment and argv[0] and can watch the aborts.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "harness/probe_protocol.h"
#include "paths/path_template.h"
#include "support/environment.h"
#include "support/program_arguments.h"

namespace {

void print_variable(const char* name) {
    const wchar_t* value = get_env_narrow(name);
    printf("%s=%s\n", name, value == nullptr ? "(unset)" : utf8_of(value).c_str());
}

}  // namespace

// expand CAPACITY TEMPLATE [no_argv0]: prints "true|OUTPUT" or "false|OUTPUT", then the kept
// per-run variables.
int wmain(int argc, wchar_t** argv) {
    use_binary_output();
    program_argument_count = argc;
    program_arguments = argv;
    if (argc < 4 || std::wstring(argv[1]) != L"expand") return USAGE_EXIT_CODE;
    wchar_t* no_program[] = {nullptr};
    if (argc > 4 && std::wstring(argv[4]) == L"no_argv0") {
        program_argument_count = 0;
        program_arguments = no_program;
    }
    const size_t capacity = wcstoul(argv[2], nullptr, 10);
    std::vector<wchar_t> output(capacity + 1, L'#');
    const bool expanded = expand_path_template(output.data(), argv[3], capacity);
    output[capacity] = 0;
    printf("%s|%s\n", expanded ? "true" : "false", utf8_of(output.data()).c_str());
    print_variable("TARVEN_ONEFILE_PARENT");
    print_variable("TARVEN_ONEFILE_TIME_US");
    print_variable("TARVEN_ONEFILE_RANDOM");
    print_variable("TARVEN_ONEFILE_START");
    return 0;
}
