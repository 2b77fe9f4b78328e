// jsonfmt as a packed application: run_code hands the user's arguments, converted to UTF-8, to
// the program's own main, which the build renamed jsonfmt_main (-Dmain=jsonfmt_main).
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

int jsonfmt_main(int argc, char** argv);

namespace {

std::string utf8(const wchar_t* text) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(bytes > 0 ? static_cast<std::size_t>(bytes) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), bytes, nullptr, nullptr);
    result.resize(result.size() - 1);  // the terminator that WideCharToMultiByte wrote
    return result;
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* /*library_path*/) {
    // argv[0] is the launcher's own path, as a program's argv[0] is.
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(utf8(argv[i]));
    std::vector<char*> narrow_argv;
    for (std::string& argument : arguments) narrow_argv.push_back(argument.data());
    narrow_argv.push_back(nullptr);
    const int status = jsonfmt_main(argc, narrow_argv.data());
    // What main printed may still be in the C runtime's buffers: the launcher's exit flushes
    // only the runtime that the launcher uses itself, and a program may have another.
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}
