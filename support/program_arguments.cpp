// Storage for the captured argument vector; empty until the entry fills it.
#include "support/program_arguments.h"

int program_argument_count = 0;
wchar_t** program_arguments = nullptr;
