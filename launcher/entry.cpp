// The process's entry for every launcher, in place of the C runtime's start-up code: the C
// library parses the command line into __argc and __wargv, wWinMain (launcher/main.cpp or
// launcher/cached_main.cpp) runs, and its result goes to the C library's exit, which flushes its
// streams. Nothing more is needed: the C library initialises itself when it is loaded, and the
// launcher has no constructors, thread-local data or pseudo-relocations for that code to see to.
#include <windows.h>
#include <stdlib.h>

#include "support/program_arguments.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int);

// wWinMain's parameters are not used.
extern "C" [[noreturn]] void launcher_entry() {
    parse_program_arguments();
    exit(wWinMain(GetModuleHandleW(nullptr), /*previous instance*/ nullptr, /*command line*/ nullptr, SW_SHOWDEFAULT));
}
