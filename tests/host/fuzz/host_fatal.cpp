// The launcher's fatal exits for a native build of its platform-free parts: the same lines and
// exit codes, so that a fuzzed process ends as the launcher would.
#include "support/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

void fatal_error(const char* message) {
    std::puts(message);
    std::fflush(stdout);
    _exit(2);
}

void fatal_system_error(const char* message, uint32_t error_code) {
    std::fprintf(stderr, "%s ([Error %lu] host)\n", message, static_cast<unsigned long>(error_code));
    _exit(2);
}

void fatal_template_error(const wchar_t*) { abnormal_exit(); }

void fatal_path_error(const char* message_format, const wchar_t*) {
    std::fputs(message_format, stderr);
    _exit(2);
}

void abnormal_exit() { _exit(ABORT_EXIT_CODE); }

void internal_limit_exceeded() { abnormal_exit(); }
