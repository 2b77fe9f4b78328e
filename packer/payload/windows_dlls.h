// The DLLs that every Windows installation provides, so that a payload need not carry them.
#pragma once

#include <string>

// True for a DLL of the system directory (kernel32.dll, user32.dll, ucrtbase.dll, ...) and for
// the API-set names "api-ms-win-*" and "ext-ms-*"; name is compared without regard to the case
// of ASCII letters. The C++ runtimes of compilers (vcruntime140.dll, msvcp140.dll,
// libstdc++-6.dll) are not part of Windows and are not on the list.
bool is_windows_dll(const std::string& name);

// A DLL name for comparing as Windows compares them: ASCII letters in lower case.
std::string fold_dll_name(std::string name);
