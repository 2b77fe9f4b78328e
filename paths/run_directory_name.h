// The run directory's name: one template whose last component is the shape of every run
// directory's name ("onefile_<pid>_<6 digits>_<token>"); the name that a run makes is its
// expansion, and the name that the sweep reads is parsed against the same text.
#pragma once

#include <windows.h>
#include <stddef.h>

// Where a run's directory is made; its last component, after the backslash, is the name's shape.
constexpr wchar_t RUN_DIRECTORY_TEMPLATE[] = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";

// The longest name of that shape, terminator included, with room to spare.
constexpr size_t RUN_DIRECTORY_NAME_CHARS = 64;

// True when the name has exactly the shape: its literal text as written, "{PID}" a decimal
// process id without leading zero that fits 32 bits, "{TIME_US}" six digits, "{RANDOM}" the
// eleven characters of a random token (letters, digits, "-", "_"). Fills the parent's id.
bool parse_run_directory_name(const wchar_t* name, DWORD* parent_id);

// The text before the first variable of the shape ("onefile_"), which every run directory's
// name starts with, into a buffer of RUN_DIRECTORY_NAME_CHARS.
void run_directory_name_prefix(wchar_t* output);
