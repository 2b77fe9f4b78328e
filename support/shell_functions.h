// The three shell functions the parent calls, found in shell32 at their first use. A static
// import would load shell32, and user32 and gdi32 with it, into every start, the child's too.
#pragma once

#include <windows.h>
#include <shellapi.h>

// Starts loading shell32 on a thread of its own, so that the first use finds it loaded. The
// load holds the loader lock, so a library that the caller needs meanwhile is loaded first.
void start_shell_preload();

// SHGetFolderPathW without owner window or token, current path; E_FAIL without shell32.
HRESULT shell_get_folder_path(int folder, wchar_t* path);

// CommandLineToArgvW; null without shell32, as for a failed split.
wchar_t** shell_command_line_to_argv(const wchar_t* command_line, int* argument_count);

// SHFileOperationW; nonzero without shell32, as for a failed operation.
int shell_file_operation(SHFILEOPSTRUCTW* request);
