// A library without run_code: what a wrongly packed application looks like to the launcher.
#include <windows.h>

extern "C" __declspec(dllexport) int run_application() {
    return 0;
}
