// The sample application: a library whose run_code shows what the launcher gives it (its
// arguments, environment and directory), calls its second library and reads a data file.
// "--exit N" makes it return N.
#include <windows.h>
#include <stdlib.h>
#include <wchar.h>

// Reports what a run was given, one labelled line at a time, and hands back an exit code chosen by
// the arguments. Everything printed goes through standard_output, so run_code fetches that handle
// before its first write. It then cuts the library's path down to its directory, which serves both
// the recursive listing and the lookup of the data file.
extern "C" __declspec(dllimport) const wchar_t* sample_greeting();

namespace {

HANDLE standard_output;

void write_text(const wchar_t* text) {
    char buffer[8192];
    // The length -1 makes the count include the terminator: "abc" gives 4 and 3 bytes are written,
    // while an empty text gives 1 and is skipped. A text that does not fit the buffer gives 0, so
    // nothing of it appears.
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, nullptr, nullptr);
    DWORD written;
    if (length > 1) WriteFile(standard_output, buffer, length - 1, &written, nullptr);
}

void write_line(const wchar_t* label, const wchar_t* value) {
    write_text(label);
    write_text(value != nullptr ? value : L"(not set)");
    write_text(L"\n");
}

const wchar_t* environment_value(const wchar_t* name, wchar_t* buffer, DWORD capacity) {
    const DWORD length = GetEnvironmentVariableW(name, buffer, capacity);
    // A buffer too small returns the size needed, which is at least capacity. Unset, empty and too
    // long values therefore all come back as nullptr and print as "(not set)".
    return length > 0 && length < capacity ? buffer : nullptr;
}

// Lists every file below the directory, relative to the root, in the order the system gives.
void list_files(const wchar_t* root, const wchar_t* relative) {
    wchar_t pattern[MAX_PATH * 2];
    _snwprintf(pattern, MAX_PATH * 2, L"%ls%ls%ls\\*", root, *relative ? L"\\" : L"", relative);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        // Following these two entries would list the same directories over and over.
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
        wchar_t name[MAX_PATH * 2];
        _snwprintf(name, MAX_PATH * 2, L"%ls%ls%ls", relative, *relative ? L"\\" : L"", found.cFileName);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // The path relative to the root grows by one name per level; directories get no line
            // of their own.
            list_files(root, name);
        } else {
            write_line(L"  ", name);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

void show_data_file(const wchar_t* directory) {
    wchar_t path[MAX_PATH * 2];
    _snwprintf(path, MAX_PATH * 2, L"%ls\\text\\message.txt", directory);
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        write_line(L"data file: missing ", path);
        return;
    }
    char content[1024];
    DWORD length = 0;
    // Prints at most 1023 bytes, unconverted; length stays 0 if the read fails.
    ReadFile(file, content, sizeof content - 1, &length, nullptr);
    CloseHandle(file);
    DWORD written;
    write_text(L"data file: ");
    WriteFile(standard_output, content, length, &written, nullptr);
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* library_path) {
    standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    int exit_code = 0;
    write_text(L"Sample application running\n");
    for (int i = 0; i < argc; ++i) {
        wchar_t label[32];
        _snwprintf(label, 32, L"argument %d: ", i);
        write_line(label, argv[i]);
        // The last "--exit" with a value wins, and text that is not a number gives 0.
        if (wcscmp(argv[i], L"--exit") == 0 && i + 1 < argc) exit_code = wcstol(argv[i + 1], nullptr, 10);
    }
    wchar_t value[MAX_PATH * 2];
    write_line(L"TARVEN_ONEFILE_DIRECTORY: ", environment_value(L"TARVEN_ONEFILE_DIRECTORY", value, MAX_PATH * 2));
    write_line(L"TARVEN_ORIGINAL_ARGV0: ", environment_value(L"TARVEN_ORIGINAL_ARGV0", value, MAX_PATH * 2));
    write_line(L"library: ", library_path);

    wchar_t directory[MAX_PATH * 2];
    wcsncpy(directory, library_path, MAX_PATH * 2 - 1);
    // wcsncpy adds no terminator when the path fills the space.
    directory[MAX_PATH * 2 - 1] = 0;
    wchar_t* last_backslash = wcsrchr(directory, L'\\');
    if (last_backslash != nullptr) *last_backslash = 0;
    write_line(L"running in: ", directory);
    write_text(L"files there:\n");
    list_files(directory, L"");
    write_line(L"second library says: ", sample_greeting());
    show_data_file(directory);

    wchar_t code[32];
    _snwprintf(code, 32, L"%d", exit_code);
    write_line(L"returning exit code ", code);
    return exit_code;
}
