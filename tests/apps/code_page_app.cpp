// An application library for the launcher kinds: reports the process's ANSI and OEM code
// pages, and whether the C runtime's narrow fopen opens a payload file whose name is outside
// ASCII when given that name as UTF-8, as a narrow main would get it.
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

extern "C" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t* library_path) {
    wchar_t wide_path[MAX_PATH * 4];
    wcsncpy(wide_path, library_path, MAX_PATH * 2);
    wide_path[MAX_PATH * 2] = 0;
    wchar_t* last_backslash = wcsrchr(wide_path, L'\\');
    if (last_backslash != nullptr) wcscpy(last_backslash + 1, L"data\\caf\u00E9.txt");
    char utf8_path[MAX_PATH * 8];
    const int converted = WideCharToMultiByte(CP_UTF8, 0, wide_path, -1, utf8_path, sizeof utf8_path, nullptr, nullptr);
    FILE* file = converted > 0 ? fopen(utf8_path, "rb") : nullptr;
    printf("ACP %u OEMCP %u narrow open %s\n", GetACP(), GetOEMCP(), file ? "yes" : "no");
    if (file) fclose(file);
    fflush(stdout);
    return 0;
}
