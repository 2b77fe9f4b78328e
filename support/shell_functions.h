// The shell functions the parent calls, found at their first use in shell32 or where it
// forwards them. A static import would load shell32, and user32 and gdi32 with it, into every
// start, the child's too.
#pragma once

#include <windows.h>
#include <shellapi.h>

// The function of that name in the library of that name, loaded from System32 alone if it is
// not loaded yet; null when either is missing.
void* find_system_function(const wchar_t* library_name, const char* function_name);

// SHGetFolderPathW without owner window or token, current path; E_FAIL without shell32.
HRESULT shell_get_folder_path(int folder, wchar_t* path);

// CommandLineToArgvW as shell32 exports it: from the library it forwards to, where it does, so
// that shell32 itself need not be loaded for it; null without it, as for a failed split.
wchar_t** shell_command_line_to_argv(const wchar_t* command_line, int* argument_count);

// Finds the CommandLineToArgvW that shell_command_line_to_argv calls, loading its library (shell32
// itself only where it does not forward the function); once per process, whichever thread comes
// first.
void prepare_shell_command_line_to_argv();
