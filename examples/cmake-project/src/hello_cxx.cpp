// The example's application library once more, its greeting read with the C++ standard
// library: linked without -static, it needs the compiler's runtime DLLs (libstdc++ and what
// that needs), which tarven_add_executable's DLL_PATH packs.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

extern "C" __declspec(dllimport) const char* hello_name();

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** /*argv*/, const wchar_t* library_path) {
    const std::filesystem::path asset = std::filesystem::path(library_path).parent_path() / "assets" / "greeting.txt";
    std::ifstream file(asset, std::ios::binary);
    std::ostringstream greeting;
    greeting << file.rdbuf();
    std::printf("%s: %s", hello_name(), file ? greeting.str().c_str() : "(missing)");
    std::fflush(stdout);
    return argc - 1;
}
