// Application library for the launcher's end-to-end tests. run_code reports what it was given
// as "key=value" lines on standard output, then acts on its first argument:
//   exit N      return N
//   spawn       start the launcher executable again with "report", return its exit code
//   sleep MS [CODE]  sleep, then return CODE, else 0 (for console events)
//   list        report every file below the library's directory as "file=RELATIVE"
//   digests     the same as "digest=RELATIVE:SIZE:HASH", HASH the FNV-1a 64 of the file's bytes
//               in hexadecimal
//   hexargs     report the argument vector as "hexargs=N:" and each argument from the first
//               on as hexadecimal UTF-16 code units, comma-separated (exact for any text)
//   grandchild PROGRAM MS  start PROGRAM with "hold FILE MS", FILE being data\notes\readme.txt
//               of the library's directory, inheriting no handle; return 0 once it holds FILE
//   plugin NAME [DIRECTORY]  add DIRECTORY (below the library's) with AddDllDirectory if given,
//               load NAME with LoadLibraryW, report "plugin=" its dependency_origin and
//               "plugin_path=" its full path, or "plugin=(not loaded)"
//   stack KIB   report "stack_reserve=" the bytes of the thread's stack, then use KIB KiB of it
//               in 4 KiB frames and report "stack_used=KIB"; past the stack's end it crashes
//   crash       write through a null pointer
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "harness/process_start.h"

extern "C" __declspec(dllimport) const wchar_t* dependency_origin();

namespace {

constexpr DWORD NESTED_LAUNCHER_LIMIT_MS = 60000;

HANDLE standard_output;

void write_utf8(const wchar_t* text) {
    char buffer[16384];
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, nullptr, nullptr);
    DWORD written;
    if (length > 1) WriteFile(standard_output, buffer, length - 1, &written, nullptr);
}

void report(const wchar_t* key, const wchar_t* value) {
    write_utf8(key);
    write_utf8(L"=");
    write_utf8(value != nullptr ? value : L"(unset)");
    write_utf8(L"\n");
}

void report_variable(const wchar_t* name) {
    wchar_t value[4096];
    const DWORD length = GetEnvironmentVariableW(name, value, 4096);
    report(name, length > 0 && length < 4096 ? value : nullptr);
}

int spawn_second_instance() {
    wchar_t launcher[4096];
    GetModuleFileNameW(nullptr, launcher, 4096);
    wchar_t command_line[8192];
    _snwprintf(command_line, 8192, L"\"%ls\" report", launcher);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = standard_output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started;
    if (!start_with_retries([&] {
            return CreateProcessW(launcher, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                  &started);
        })) {
        return 100;
    }
    // Bounded below the test's own limit, so that the test hears of a nested launcher that hangs.
    if (WaitForSingleObject(started.hProcess, NESTED_LAUNCHER_LIMIT_MS) != WAIT_OBJECT_0) {
        fprintf(stderr, "the nested launcher still ran after %lu ms\n", NESTED_LAUNCHER_LIMIT_MS);
        return 102;
    }
    DWORD code = 101;
    GetExitCodeProcess(started.hProcess, &code);
    return static_cast<int>(code);
}

constexpr size_t DIRECTORY_CHARS = 4096;

// The library's directory: its path up to the last backslash; false, with the path copied as
// it is, when it has none.
bool library_directory(const wchar_t* library_path, wchar_t (&directory)[DIRECTORY_CHARS]) {
    wcsncpy(directory, library_path, DIRECTORY_CHARS);
    directory[DIRECTORY_CHARS - 1] = 0;
    wchar_t* last = wcsrchr(directory, L'\\');
    if (last == nullptr) return false;
    *last = 0;
    return true;
}

int start_grandchild(const wchar_t* program, const wchar_t* hold_ms, const wchar_t* library_path) {
    wchar_t directory[DIRECTORY_CHARS];
    library_directory(library_path, directory);
    wchar_t command_line[8192];
    wchar_t held_file[4200];
    _snwprintf(held_file, 4200, L"%ls\\data\\notes\\readme.txt", directory);
    _snwprintf(command_line, 8192, L"\"%ls\" hold \"%ls\" %ls", program, held_file, hold_ms);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started;
    if (!CreateProcessW(program, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
        return 100;
    }
    // Returns once the program holds the file: a write open then meets its sharing.
    for (int i = 0; i < 1000 && WaitForSingleObject(started.hProcess, 0) == WAIT_TIMEOUT; ++i) {
        HANDLE probe = CreateFileW(held_file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        if (probe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) break;
        if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
        Sleep(10);
    }
    _snwprintf(command_line, 8192, L"%lu", started.dwProcessId);
    report(L"grandchild", command_line);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return 0;
}

// The file's size and FNV-1a 64 hash as "SIZE:HASH", or "unreadable".
void describe_file(const wchar_t* path, wchar_t* description, size_t capacity) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        _snwprintf(description, capacity, L"unreadable");
        return;
    }
    static unsigned char buffer[1 << 20];
    unsigned long long hash = 0xcbf29ce484222325ull, size = 0;
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got; ++i) hash = (hash ^ buffer[i]) * 0x100000001b3ull;
        size += got;
    }
    CloseHandle(file);
    _snwprintf(description, capacity, L"%llu:%016llx", size, hash);
}

bool with_digests = false;

// Depth first below directory; prefix is the relative name so far.
void list_files(const wchar_t* directory, const wchar_t* prefix) {
    wchar_t pattern[8192];
    _snwprintf(pattern, 8192, L"%ls\\*", directory);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
        wchar_t path[8192], relative[8192];
        _snwprintf(path, 8192, L"%ls\\%ls", directory, found.cFileName);
        _snwprintf(relative, 8192, prefix[0] != 0 ? L"%ls\\%ls" : L"%ls%ls", prefix, found.cFileName);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            list_files(path, relative);
        } else if (with_digests) {
            wchar_t line[8300], description[64];
            describe_file(path, description, 64);
            _snwprintf(line, 8300, L"%ls:%ls", relative, description);
            report(L"digest", line);
        } else {
            report(L"file", relative);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

void report_hex_arguments(int argc, wchar_t** argv) {
    char line[65536 * 5 + 64];
    int length = snprintf(line, 64, "hexargs=%d:", argc - 1);
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line[length++] = ',';
        for (const wchar_t* unit = argv[i]; *unit != 0 && length < 65536 * 5; ++unit) {
            length += snprintf(line + length, 5, "%04x", static_cast<unsigned>(*unit));
        }
    }
    line[length++] = '\n';
    DWORD written;
    WriteFile(standard_output, line, length, &written, nullptr);
}

void report_plugin(const wchar_t* library_path, const wchar_t* name, const wchar_t* directory) {
    if (directory != nullptr) {
        wchar_t added[DIRECTORY_CHARS];
        if (library_directory(library_path, added)) {
            const size_t length = wcslen(added);
            _snwprintf(added + length, DIRECTORY_CHARS - length, L"\\%ls", directory);
        }
        AddDllDirectory(added);
    }
    HMODULE plugin = LoadLibraryW(name);
    using origin_function = const wchar_t* (*)();
    const auto origin = plugin == nullptr ? nullptr
                                          : reinterpret_cast<origin_function>(
                                                reinterpret_cast<void*>(GetProcAddress(plugin, "dependency_origin")));
    if (origin == nullptr) {
        report(L"plugin", L"(not loaded)");
        return;
    }
    report(L"plugin", origin());
    wchar_t path[4096];
    GetModuleFileNameW(plugin, path, 4096);
    report(L"plugin_path", path);
}

constexpr unsigned STACK_FRAME_BYTES = 4096;

// Each call holds one frame of STACK_FRAME_BYTES, written at both ends, so that every page of
// the stack that it covers is touched; the addition after the call keeps it from being a jump.
__attribute__((noinline)) int use_stack(unsigned frames) {
    volatile char frame[STACK_FRAME_BYTES];
    frame[0] = static_cast<char>(frames);
    frame[STACK_FRAME_BYTES - 1] = static_cast<char>(frames);
    if (frames <= 1) return frame[0];
    return use_stack(frames - 1) + frame[STACK_FRAME_BYTES - 1];
}

void report_stack_use(const wchar_t* kib) {
    using limits_function = void(WINAPI*)(PULONG_PTR low, PULONG_PTR high);
    const auto limits = reinterpret_cast<limits_function>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetCurrentThreadStackLimits")));
    ULONG_PTR low = 0, high = 0;
    if (limits != nullptr) limits(&low, &high);
    wchar_t text[64];
    _snwprintf(text, 64, L"%llu", static_cast<unsigned long long>(high - low));
    report(L"stack_reserve", text);
    const unsigned long used = wcstoul(kib, nullptr, 10);
    use_stack(static_cast<unsigned>(used * 1024 / STACK_FRAME_BYTES));
    report(L"stack_used", kib);
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* library_path) {
    standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    wchar_t text[4096];
    _snwprintf(text, 4096, L"%d", argc);
    report(L"argc", text);
    for (int i = 0; i < argc; ++i) {
        _snwprintf(text, 4096, L"argv%d", i);
        report(text, argv[i]);
    }
    report(L"library_path", library_path);
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&run_code), &self);
    GetModuleFileNameW(self, text, 4096);
    report(L"module", text);
    report(L"dependency", dependency_origin());
    _snwprintf(text, 4096, L"%lu", GetCurrentProcessId());
    report(L"pid", text);
    report_variable(L"TARVEN_ONEFILE_PARENT");
    report_variable(L"TARVEN_ONEFILE_DIRECTORY");
    report_variable(L"TARVEN_ORIGINAL_ARGV0");

    if (argc > 2 && wcscmp(argv[1], L"exit") == 0) return static_cast<int>(wcstoul(argv[2], nullptr, 0));  // "-5" wraps to its 32 bits
    if (argc > 1 && wcscmp(argv[1], L"spawn") == 0) return spawn_second_instance();
    if (argc > 2 && wcscmp(argv[1], L"sleep") == 0) {
        Sleep(wcstoul(argv[2], nullptr, 10));
        return argc > 3 ? static_cast<int>(wcstoul(argv[3], nullptr, 0)) : 0;
    }
    if (argc > 1 && (wcscmp(argv[1], L"list") == 0 || wcscmp(argv[1], L"digests") == 0)) {
        with_digests = wcscmp(argv[1], L"digests") == 0;
        wchar_t directory[DIRECTORY_CHARS];
        library_directory(library_path, directory);
        wchar_t extended[4200];
        _snwprintf(extended, 4200, L"\\\\?\\%ls", directory);
        list_files(extended, L"");
        return 0;
    }
    if (argc > 1 && wcscmp(argv[1], L"hexargs") == 0) report_hex_arguments(argc, argv);
    if (argc > 3 && wcscmp(argv[1], L"grandchild") == 0) return start_grandchild(argv[2], argv[3], library_path);
    if (argc > 2 && wcscmp(argv[1], L"plugin") == 0) report_plugin(library_path, argv[2], argc > 3 ? argv[3] : nullptr);
    if (argc > 2 && wcscmp(argv[1], L"stack") == 0) report_stack_use(argv[2]);
    if (argc > 1 && wcscmp(argv[1], L"crash") == 0) {
        // Both volatile: the compiler neither knows the address nor drops the write.
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
    return 0;
}
