// Where the packer may write: a regular file or a path that does not exist yet, never one of
// the inputs and never inside a directory that it packs. Checked before anything is written.
#pragma once

#include "packer/files/file_identity.h"

#include <filesystem>
#include <vector>

// The output as the packer writes it. On Windows a name with ':' after its drive names a
// stream of another file, and is refused with pack_error; a drive-relative path (C:app.exe)
// is made full against that drive's current directory, as the system resolves it. Elsewhere
// output as it is.
std::filesystem::path resolved_output(const std::filesystem::path& output);

// Throws pack_error, naming output and the rule, when output ends in '/', or something other
// than a regular file lies at output (a directory, device, FIFO, socket or symbolic link):
// such a thing is never replaced.
void check_output_kind(const std::filesystem::path& output);

// Throws pack_error, naming output and the input, when output is one of the inputs (links,
// hard links and ".." spellings alike), or when the directory it would lie in is one that
// packing walks, so that a later build would pack it too.
void check_output_apart_from_inputs(const std::filesystem::path& output, const std::vector<std::filesystem::path>& inputs,
                                    const std::vector<walked_directory>& walked);
