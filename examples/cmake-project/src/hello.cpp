// The example's application library: greets with the name that its second library gives,
// shows the asset that travelled with it, and returns the number of arguments it was given,
// so a caller can check the hand-over.
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

extern "C" __declspec(dllimport) const char* hello_name();

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* library_path) {
    wchar_t asset[MAX_PATH * 2];
    wcsncpy(asset, library_path, MAX_PATH * 2 - 64);
    asset[MAX_PATH * 2 - 64] = 0;
    wchar_t* last_backslash = wcsrchr(asset, L'\\');
    if (last_backslash != nullptr) wcscpy(last_backslash + 1, L"assets\\greeting.txt");

    char greeting[256] = "(missing)";
    HANDLE file = CreateFileW(asset, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD length = 0;
        ReadFile(file, greeting, sizeof greeting - 1, &length, nullptr);
        greeting[length] = 0;
        CloseHandle(file);
    }
    printf("%s: %s", hello_name(), greeting);
    fflush(stdout);
    (void)argv;
    return argc - 1;
}
