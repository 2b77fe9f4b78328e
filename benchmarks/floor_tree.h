// The floor's file work, shared with the deletion benchmark: writing a payload's entries below
// a directory straight from the payload bytes, and the plain recursive delete.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t FLOOR_PATH_CHARS = 4096;

// Makes a fresh directory below the temp directory, named with the prefix, the process id and
// the tick count and a counter; false when it cannot be made.
bool make_fresh_directory(wchar_t* directory, const wchar_t* prefix);

// Writes every entry of the payload below root, one WriteFile per file; false on any failure.
bool write_payload_tree(const unsigned char* payload, uint64_t payload_size, const wchar_t* root);

// Deletes root and everything below it with DeleteFileW and RemoveDirectoryW only.
void delete_tree_plain(const wchar_t* root);
