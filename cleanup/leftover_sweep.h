// The sweep of leftovers of earlier runs: run directories in the temp directory whose launcher
// has ended and that no live process of a run still holds, a few removed at each start, beside
// the child.
#pragma once

#include <windows.h>

// Most names the sweep looks at, and most directories it removes, in one start.
constexpr unsigned SWEEP_NAMES_LIMIT = 64;
constexpr unsigned SWEEP_REMOVALS_LIMIT = 8;

// Starts, on a thread of its own, the look through the directory that holds target_directory
// for leftovers: a directory (no link, no junction) with a run directory's name
// (parse_run_directory_name), not the own one, whose parent id names no live process, and that
// opens for deletion with no sharing, so no live run holds it; each is deleted by the walk of
// cleanup/tree_deletion.h. Returns at once: neither the child's start nor the parent's exit
// waits for it, and the process's end ends it wherever it is. Bounded by the limits above;
// stops when a cleanup begins. Silent.
void start_leftover_sweep();
