// The argument count and wide argument vector that the runtime parsed at start-up, captured
// once by the entry and read by the template expansion, the child launch and the hand-over.
#pragma once

extern int program_argument_count;
extern wchar_t** program_arguments;
