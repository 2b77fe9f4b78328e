// The sweep of leftovers of earlier runs: run directories in the temp directory whose launcher
// has ended and that no live process of a run still holds, a few removed at each start.
#pragma once

#include <windows.h>

// Most names the sweep looks at, and most directories it removes, in one start.
constexpr unsigned SWEEP_NAMES_LIMIT = 64;
constexpr unsigned SWEEP_REMOVALS_LIMIT = 8;

// Looks through the directory that holds target_directory and removes leftovers: a directory
// (no link, no junction) with a run directory's name (parse_run_directory_name), not the own
// one, whose parent id names no live process, and that opens for deletion with no sharing, so
// no live run holds it. Called once the child has started; stops when a cleanup begins. Silent.
void start_leftover_sweep();
