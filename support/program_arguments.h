// The argument count and wide argument vector that the C library parses from the command line,
// captured once by wWinMain and read by the template expansion, the child launch and the
// hand-over; and the parse itself, which the C runtime's start-up code would otherwise make.
#pragma once

extern int program_argument_count;
extern wchar_t** program_arguments;

// Has the C library split the process's command line into __argc and __wargv, as its start-up
// code does, without wildcard expansion.
void parse_program_arguments();
