// The child's command line: own_module_path, child_command_line, and the quoting that lets the
// platform's standard splitting give every argument back unchanged.
#pragma once

#include <stddef.h>

constexpr size_t OWN_MODULE_PATH_CHARS = 4096;
constexpr size_t CHILD_COMMAND_LINE_CHARS = 32768;  // at most 32767 characters of text

// The module file name of the running executable as the platform reports it; the child's
// application name.
extern wchar_t own_module_path[OWN_MODULE_PATH_CHARS];

// The child's writable command line.
extern wchar_t child_command_line[CHILD_COMMAND_LINE_CHARS];

// Returns own_module_path, filling it on the first call. Ends abnormally when the name cannot be read.
const wchar_t* get_own_module_path();

// Empties child_command_line.
void clear_child_command_line();

// Appends one argument to child_command_line, quoted where the splitting rules need it; the
// empty argument becomes "". Aborts when the text would exceed 32767 characters.
void append_command_line_argument(const wchar_t* argument);

// Fills child_command_line from an argument vector whose element 0 is replaced, in place, by
// own_module_path. Arguments are joined by single spaces.
void join_child_command_line(int argument_count, wchar_t** arguments);

// Splits the process command line with the platform's splitter and joins it again for the
// child. Exits with a message when the command line cannot be split.
void build_child_command_line();
