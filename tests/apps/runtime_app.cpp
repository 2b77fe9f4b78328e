// Application library for the runtime-DLL tests: C++ built without -static, so that it needs
// the toolchain's libstdc++-6.dll, libgcc_s_seh-1.dll and, through them, libwinpthread-1.dll.
// run_code reports "runtime=<text made by the C++ library on another thread>" and returns 7.
#include <windows.h>

#include <sstream>
#include <string>
#include <thread>

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t**, const wchar_t*) {
    std::string text;
    std::thread worker([&] {
        std::ostringstream made;
        made << "ok with " << argc << " argument" << (argc == 1 ? "" : "s");
        text = made.str();
    });
    worker.join();
    const std::string line = "runtime=" + text + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return 7;
}
