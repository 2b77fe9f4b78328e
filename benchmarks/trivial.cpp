// The cheapest Windows program: it returns at once, so its run time is one process start.
// Built a second time with BENCH_IMPORT_SHELL32 to show what a static shell32 import costs.
#include <windows.h>
#ifdef BENCH_IMPORT_SHELL32
#include <shlobj.h>
#endif

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
#ifdef BENCH_IMPORT_SHELL32
    // Never true: the call is there only for its import.
    if (GetCurrentProcessId() == 0) {
        wchar_t folder[MAX_PATH];
        SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, 0, folder);
    }
#endif
    return 0;
}
