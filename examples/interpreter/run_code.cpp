// tally as a packed application: run_code runs the script that the payload carries, with the
// user's arguments handed to tally's narrow main as UTF-8, and tells the interpreter where the
// payload's files are.
#include <windows.h>
#include <stdlib.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "tally.h"

namespace {

// The payload's script, relative to the run's directory.
const wchar_t PAYLOAD_SCRIPT[] = L"scripts\\main.tally";

std::string utf8(const std::wstring& text) {
    std::string result(WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), static_cast<int>(result.size()), nullptr, nullptr);
    return result;
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* library_path) {
    // The library lies in the run's directory, and every payload file below it.
    std::wstring home = library_path;
    home.resize(home.find_last_of(L'\\'));
    // The interpreter reads its environment through the C runtime, which keeps a copy of its
    // own: _wputenv changes that copy, SetEnvironmentVariableW would not.
    _wputenv((L"TALLY_HOME=" + home).c_str());

    // tally SCRIPT ARG...: the program name, the payload's script, then the user's arguments.
    std::vector<std::string> arguments = {utf8(argv[0]), utf8(home + L"\\" + PAYLOAD_SCRIPT)};
    for (int i = 1; i < argc; ++i) arguments.push_back(utf8(argv[i]));
    std::vector<char*> narrow_argv;
    for (std::string& argument : arguments) narrow_argv.push_back(argument.data());
    narrow_argv.push_back(nullptr);
    return tally_main(static_cast<int>(arguments.size()), narrow_argv.data());
}
