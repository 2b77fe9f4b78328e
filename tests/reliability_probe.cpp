// Probe for the reliability tests: the platform's own splitting of a command line, reported
// the way the test application reports what the launcher handed it.
//   hexargs ...   "hexargs=N:" and each argument from the first on as hexadecimal UTF-16
//                 code units, comma-separated
#include <windows.h>
#include <stdio.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    std::string line = "hexargs=" + std::to_string(argc - 1) + ":";
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ',';
        for (const wchar_t* unit = argv[i]; *unit != 0; ++unit) {
            char hex[8];
            snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(*unit));
            line += hex;
        }
    }
    line += '\n';
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return 0;
}
