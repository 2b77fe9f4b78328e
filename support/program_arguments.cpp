// Storage for the captured argument vector, and its capture through the C library's splitter.
#include "support/program_arguments.h"

namespace {

// The C library's start-up record; only its handler mode is read.
struct startup_record {
    int new_handler_mode;
};

}  // namespace

extern "C" int __wgetmainargs(int* count, wchar_t*** arguments, wchar_t*** environment, int expand_wildcards,
                              startup_record* record);

int program_argument_count = 0;
wchar_t** program_arguments = nullptr;

void capture_program_arguments() {
    wchar_t** environment = nullptr;
    startup_record record = {0};
    if (__wgetmainargs(&program_argument_count, &program_arguments, &environment, /*expand wildcards*/ 0,
                       &record) < 0) {
        program_argument_count = 0;
        program_arguments = nullptr;
    }
}
