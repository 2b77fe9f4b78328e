// Application library for the console tests: what a command-line program does with the
// console's streams and its Ctrl-C. run_code acts on its first argument:
//   report N    write "pid=", "self=" (the executable as this process was started from it),
//               "parent=" (TARVEN_ONEFILE_PARENT), "parent_module=" (that process's executable)
//               and "library=" lines, return N
//   streams     write "ready", then for each line of standard input up to "end" (or its end)
//               "out:LINE" on standard output and "err:LINE" on standard error; return 40 plus
//               the number of lines
//   wait MS     handle Ctrl-C itself: write "ready pid=N library=PATH", wait up to MS; on
//               Ctrl-C write "interrupted" and return 130, else return 0
#include <windows.h>
#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace {

constexpr int STREAMS_EXIT_BASE = 40;
constexpr int INTERRUPTED_EXIT_CODE = 130;
constexpr size_t LINE_BYTES = 4096;

HANDLE interrupted_event;

void write_text(DWORD stream, const char* text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(stream), text, static_cast<DWORD>(strlen(text)), &written, nullptr);
}

void write_line(DWORD stream, const char* prefix, const wchar_t* value) {
    char text[LINE_BYTES * 3];
    const int length = WideCharToMultiByte(CP_UTF8, 0, value, -1, text, sizeof text, nullptr, nullptr);
    write_text(stream, prefix);
    write_text(stream, length > 0 ? text : "?");
    write_text(stream, "\n");
}

// One line of standard input without its line end, read a byte at a time so that nothing
// after it is taken from a pipe that others read too. False at the end of the input.
bool read_line(char* line, size_t capacity) {
    size_t length = 0;
    bool got_any = false;
    for (;;) {
        char byte = 0;
        DWORD got = 0;
        if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) || got == 0) break;
        got_any = true;
        if (byte == '\n') break;
        if (byte != '\r' && length + 1 < capacity) line[length++] = byte;
    }
    line[length] = 0;
    return got_any;
}

int echo_streams() {
    write_text(STD_OUTPUT_HANDLE, "ready\n");
    int lines = 0;
    char line[LINE_BYTES];
    while (read_line(line, sizeof line) && strcmp(line, "end") != 0) {
        ++lines;
        char text[LINE_BYTES + 8];
        snprintf(text, sizeof text, "out:%s\n", line);
        write_text(STD_OUTPUT_HANDLE, text);
        snprintf(text, sizeof text, "err:%s\n", line);
        write_text(STD_ERROR_HANDLE, text);
    }
    return STREAMS_EXIT_BASE + lines;
}

// The executable of the process with this id, or "" when it cannot be read.
const wchar_t* parent_module(DWORD process_id) {
    static wchar_t path[32768];
    path[0] = 0;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id);
    if (process == nullptr) return path;
    if (K32GetModuleFileNameExW(process, nullptr, path, 32768) == 0) path[0] = 0;
    CloseHandle(process);
    return path;
}

BOOL WINAPI on_console_event(DWORD event_code) {
    if (event_code != CTRL_C_EVENT) return FALSE;
    SetEvent(interrupted_event);
    return TRUE;
}

int wait_for_interruption(DWORD timeout_ms, const wchar_t* library_path) {
    interrupted_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    char ready[64];
    snprintf(ready, sizeof ready, "ready pid=%lu library=", GetCurrentProcessId());
    write_line(STD_OUTPUT_HANDLE, ready, library_path);
    if (WaitForSingleObject(interrupted_event, timeout_ms) != WAIT_OBJECT_0) return 0;
    write_text(STD_OUTPUT_HANDLE, "interrupted\n");
    return INTERRUPTED_EXIT_CODE;
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* library_path) {
    if (argc > 2 && wcscmp(argv[1], L"report") == 0) {
        wchar_t text[64];
        _snwprintf(text, 64, L"%lu", GetCurrentProcessId());
        write_line(STD_OUTPUT_HANDLE, "pid=", text);
        static wchar_t self[32768];
        if (GetModuleFileNameW(nullptr, self, 32768) == 0) self[0] = 0;
        write_line(STD_OUTPUT_HANDLE, "self=", self);
        wchar_t parent[64];
        const DWORD length = GetEnvironmentVariableW(L"TARVEN_ONEFILE_PARENT", parent, 64);
        const bool have_parent = length > 0 && length < 64;
        write_line(STD_OUTPUT_HANDLE, "parent=", have_parent ? parent : L"(unset)");
        write_line(STD_OUTPUT_HANDLE, "parent_module=", have_parent ? parent_module(wcstoul(parent, nullptr, 10)) : L"");
        write_line(STD_OUTPUT_HANDLE, "library=", library_path);
        return static_cast<int>(wcstoul(argv[2], nullptr, 0));
    }
    if (argc > 1 && wcscmp(argv[1], L"streams") == 0) return echo_streams();
    if (argc > 2 && wcscmp(argv[1], L"wait") == 0) return wait_for_interruption(wcstoul(argv[2], nullptr, 10), library_path);
    write_text(STD_ERROR_HANDLE, "usage: report N | streams | wait MS\n");
    return 2;
}
