// The argument count and wide argument vector that the C library parses from the command line,
// captured once by the entry and read by the template expansion, the child launch and the
// hand-over.
#pragma once

extern int program_argument_count;
extern wchar_t** program_arguments;

// Has the C library split the process's command line, as its own start-up code would, without
// wildcard expansion, and keeps the result in the two variables above.
void capture_program_arguments();
