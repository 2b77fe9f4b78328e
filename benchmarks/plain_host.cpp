// The plain host: what an unpacked program costs that loads its application library from a
// directory and calls run_code. Loads plain_S\bench_app.dll beside its own executable with the
// search rules the launcher uses, and returns run_code's result.
#include <windows.h>
#include <stdlib.h>
#include <wchar.h>

namespace {

constexpr DWORD PATH_CHARS = 4096;
constexpr UINT HOST_FAILED = 2;
constexpr DWORD LIBRARY_SEARCH_FLAGS =
    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32;

using run_code_entry = int (*)(int argument_count, wchar_t** arguments, const wchar_t* library_path);

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    SetDllDirectoryW(L"");
    wchar_t directory[PATH_CHARS];
    const DWORD length = GetModuleFileNameW(nullptr, directory, PATH_CHARS);
    wchar_t* last_backslash = length > 0 && length < PATH_CHARS ? wcsrchr(directory, L'\\') : nullptr;
    if (last_backslash == nullptr) return HOST_FAILED;
    wcscpy(last_backslash, L"\\plain_S");
    wchar_t library[PATH_CHARS];
    _snwprintf(library, PATH_CHARS, L"%ls\\bench_app.dll", directory);
    AddDllDirectory(directory);
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS);
    HMODULE module = LoadLibraryExW(library, nullptr, LIBRARY_SEARCH_FLAGS);
    if (module == nullptr) return HOST_FAILED;
    const auto run_code = reinterpret_cast<run_code_entry>(reinterpret_cast<void*>(GetProcAddress(module, "run_code")));
    if (run_code == nullptr) return HOST_FAILED;
    return run_code(__argc, __wargv, library);
}
