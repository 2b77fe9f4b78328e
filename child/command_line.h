// The child's command line: own_module_path, child_command_line, and the quoting that lets the
// platform's standard splitting give every argument back unchanged.
#pragma once

#include <stddef.h>

constexpr size_t OWN_MODULE_PATH_CHARS = 4096;
// The process-creation call takes a command line of at most 32767 code units with its
// terminator; a longer one is cut or refused by the platform.
constexpr size_t CHILD_COMMAND_LINE_CHARS = 32767;
constexpr size_t CHILD_COMMAND_LINE_MAX_TEXT_CHARS = CHILD_COMMAND_LINE_CHARS - 1;

// The module file name of the running executable as the platform reports it; the child's
// application name.
extern wchar_t own_module_path[OWN_MODULE_PATH_CHARS];

// The child's writable command line.
extern wchar_t child_command_line[CHILD_COMMAND_LINE_CHARS];

// Returns own_module_path, filling it on the first call. Ends abnormally when the name cannot be read.
const wchar_t* get_own_module_path();

// Empties child_command_line and forgets an earlier overflow.
void clear_child_command_line();

// Appends one argument to child_command_line, quoted where the splitting rules need it; the
// empty argument becomes "". Returns false, once and for every later append, when the text
// would exceed CHILD_COMMAND_LINE_MAX_TEXT_CHARS; the text then stays terminated but is not
// the whole line.
bool append_command_line_argument(const wchar_t* argument);

// Fills child_command_line from an argument vector whose element 0 is replaced, in place, by
// own_module_path. Arguments are joined by single spaces. False when the line does not fit.
bool join_child_command_line(int argument_count, wchar_t** arguments);

// The longest child's line that a process command line of that length can give, whatever the
// splitter makes of it, with a module path of that length in front.
size_t child_command_line_length_bound(size_t line_length, size_t module_path_length);

// True when the child's line fits whatever the splitter makes of the process command line, by
// the length of that line and of own_module_path alone: the line is then certain to be accepted
// without being built. Reads own_module_path.
bool child_command_line_surely_fits();

// True when the platform's splitting rules surely give the line exactly one element, the
// program's name: a name alone, quoted or not, with nothing but spaces and tabs after it.
bool names_only_the_program(const wchar_t* line);

// False when the process command line names only the program, whose child's line is the
// module path alone; the splitter is then not needed.
bool command_line_needs_splitting();

// Splits the process command line with the platform's splitter and joins it again for the
// child; a line that names only the program is not split. Exits with a message when the command
// line cannot be split, or when the child's would be longer than the platform takes.
void build_child_command_line();
