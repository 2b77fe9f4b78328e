// Probe for the leftover tests: a program that the application starts and that outlives it.
//   hold FILE MS   opens FILE for reading without delete sharing, waits MS, closes it; exit 0,
//                  or 64 when the file cannot be opened
#include <windows.h>
#include <stdlib.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4 || wcscmp(argv[1], L"hold") != 0) return 64;
    // The application probes for this hold with brief write opens of its own; an open that
    // meets one of them is tried again.
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 500 && file == INVALID_HANDLE_VALUE; ++attempt) {
        file = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_SHARING_VIOLATION) return 64;
        if (file == INVALID_HANDLE_VALUE) Sleep(2);
    }
    if (file == INVALID_HANDLE_VALUE) return 64;
    Sleep(wcstoul(argv[3], nullptr, 10));
    CloseHandle(file);
    return 0;
}
