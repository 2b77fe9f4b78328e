// Probe for the harness's own tests: a stand-in launcher whose child start Wine refuses, as a
// loaded Wine refuses a real launcher's.
//   refused COUNT_FILE N   adds a line to COUNT_FILE; while it holds N lines or fewer, makes
//                          TMP\onefile_PID_1_refused, writes the launcher's refusal line to
//                          standard error and ends with 2; after that, prints "started" and
//                          ends with 0
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness/probe_protocol.h"

namespace {

size_t add_run(const std::filesystem::path& count_file) {
    std::ofstream(count_file, std::ios::app) << "run\n";
    std::ifstream in(count_file);
    size_t runs = 0;
    for (std::string line; std::getline(in, line);) ++runs;
    return runs;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4 || wcscmp(argv[1], L"refused") != 0) return USAGE_EXIT_CODE;
    if (add_run(argv[2]) > wcstoul(argv[3], nullptr, 10)) {
        printf("started\n");
        return 0;
    }
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) return USAGE_EXIT_CODE;
    const std::wstring directory = std::wstring(temp, length) + L"onefile_" + std::to_wstring(GetCurrentProcessId()) +
                                   L"_1_refused";
    CreateDirectoryW(directory.c_str(), nullptr);
    std::ofstream(std::filesystem::path(directory) / L"launch_app.dll") << "extracted";
    fprintf(stderr, "Error, couldn't launch child ([Error 1359] An internal error occurred.)\n");
    return 2;
}
