// Canonical forms of executable paths, and the launcher's own path in two cached forms:
// resolved (final path, prefix removed, directory shortened) and plain (directory shortened).
#pragma once

#include <stddef.h>

constexpr size_t OWN_PATH_CHARS = 4097;

// Returns own_resolved_path (resolved) or own_plain_path; filled on the first call for a form.
const wchar_t* get_own_executable_path(bool resolved);

// Reads the module file name that own_plain_path is made from, ahead of the rest of its making:
// the name query waits for the loader, which another thread may hold when the form is asked for.
void read_own_plain_path_name();

// Rewrites the path in a buffer of `capacity` code units into its canonical form, in place.
void canonicalize_module_path(wchar_t* path, size_t capacity);

// Removes the extended-length prefix of a drive-letter path ("\\?\C:\...") and turns the
// UNC form ("\\?\UNC\server\...") into "\\server\..."; any other form keeps its prefix.
void remove_extended_prefix(wchar_t* path);

// Replaces the directory part of the path by its short form; the last component stays.
void shorten_path_directory(wchar_t* path, size_t capacity);
