// What a test under Wine can ask of the host system: Unix paths, symbolic links made on the
// Unix side (Wine's own link creation does nothing), drive letters mapped to folders and small
// volumes mounted over folders.
#pragma once

#include <string>

// The Unix path of a Windows path, or "" when Wine cannot name one.
std::string host_path(const std::wstring& windows_path);

// Starts a host program with the given arguments. Wine runs it detached, without a handle to
// wait on, so callers watch for its effect. Returns false when it could not be started.
bool run_host_program(const std::wstring& program, const std::wstring& arguments);

// Makes `link` a symbolic link to `target` (both Windows paths). Returns true once the link is seen.
bool make_host_symlink(const std::wstring& target, const std::wstring& link);

// Removes a link made by make_host_symlink, which Wine itself cannot remove when it points at
// a directory. Returns true once it is gone.
bool remove_host_symlink(const std::wstring& link);

// Maps the drive letter (lower case) to the folder, or removes the mapping for an empty
// folder, in the prefix's dosdevices. Returns true once the change is seen.
bool map_drive_letter(wchar_t letter, const std::wstring& folder);

// A small tmpfs mounted on the host over a folder for the object's life; Wine sees it through
// the folder's path. Needs a host where the tests may mount (root in a namespace that allows
// it); mounted() says whether it came.
class small_volume {
public:
    small_volume(const std::wstring& folder, const std::wstring& mount_options);
    ~small_volume();
    small_volume(const small_volume&) = delete;
    small_volume& operator=(const small_volume&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::wstring folder_;
    bool mounted_ = false;
};
