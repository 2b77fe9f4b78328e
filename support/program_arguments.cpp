// Storage for the captured argument vector, and the C library's parse that fills __argc and
// __wargv.
#include "support/program_arguments.h"

namespace {

// The C library's start-up record: the handler mode for its allocations, left as it is.
struct startup_record {
    int new_handler_mode;
};

}  // namespace

extern "C" int __wgetmainargs(int* count, wchar_t*** arguments, wchar_t*** environment, int expand_wildcards,
                              startup_record* record);

int program_argument_count = 0;
wchar_t** program_arguments = nullptr;

// A failed parse leaves __argc at 0 and __wargv null, which the readers take as no arguments.
void parse_program_arguments() {
    int count = 0;
    wchar_t** arguments = nullptr;
    wchar_t** environment = nullptr;
    startup_record record = {0};
    __wgetmainargs(&count, &arguments, &environment, /*expand wildcards*/ 0, &record);
}
