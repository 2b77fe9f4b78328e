// What a test under Wine can ask of the host system: Unix paths, symbolic links made on the
// Unix side (Wine's own link creation does nothing) and drive letters mapped to folders.
#pragma once

#include <string>

// The Unix path of a Windows path, or "" when Wine cannot name one.
std::string host_path(const std::wstring& windows_path);

// Runs a host program with the given arguments and returns its exit code, or -1 when it
// could not be started.
int run_host_program(const std::wstring& program, const std::wstring& arguments);

// Makes `link` a symbolic link to `target` (both Windows paths). Returns true on success.
bool make_host_symlink(const std::wstring& target, const std::wstring& link);

// Maps the drive letter (lower case) to the folder, or removes the mapping for an empty
// folder, in the prefix's dosdevices. Returns true on success.
bool map_drive_letter(wchar_t letter, const std::wstring& folder);
