// The floor: the least an extract-and-run launcher must do. Writes its embedded payload into a
// fresh temp directory, runs bench_trivial.exe from its own directory as the child, waits for
// it and deletes the tree. Records its phases when TARVEN_BENCH_RECORD is set. Built a second
// time with BENCH_SESSION_WINDOW, starting the launcher's session window first as a parent does.
#include <windows.h>
#include <wchar.h>

#include "bench_record.h"
#ifdef BENCH_SESSION_WINDOW
#include "cleanup/session_window.h"
#endif
#include "floor_tree.h"
#include "payload/embedded_payload.h"

namespace {

constexpr UINT FLOOR_FAILED = 2;

bool trivial_path(wchar_t* path) {
    const DWORD length = GetModuleFileNameW(nullptr, path, FLOOR_PATH_CHARS);
    wchar_t* last_backslash = length > 0 && length < FLOOR_PATH_CHARS ? wcsrchr(path, L'\\') : nullptr;
    if (last_backslash == nullptr) {
        return false;
    }
    wcscpy(last_backslash + 1, L"bench_trivial.exe");
    return true;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
#ifdef BENCH_SESSION_WINDOW
    start_session_window();
#endif
    static wchar_t root[FLOOR_PATH_CHARS];
    static wchar_t child[FLOOR_PATH_CHARS];
    if (!make_fresh_directory(root, L"floor") || !trivial_path(child)) {
        return FLOOR_FAILED;
    }
    if (!write_payload_tree(embedded_payload_data, embedded_payload_length, root)) {
        delete_tree_plain(root);
        return FLOOR_FAILED;
    }
    const uint64_t extracted = bench_now();
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    wchar_t command_line[] = L"bench_trivial.exe";
    if (!CreateProcessW(child, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        delete_tree_plain(root);
        return FLOOR_FAILED;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exit_code = FLOOR_FAILED;
    GetExitCodeProcess(process.hProcess, &exit_code);
    FILETIME created, exited, kernel, user;
    const bool timed = GetProcessTimes(process.hProcess, &created, &exited, &kernel, &user) != 0;
    CloseHandle(process.hProcess);
    const uint64_t deletion_started = bench_now();
    delete_tree_plain(root);
    if (bench_recording()) {
        bench_record("extracted", extracted);
        if (timed) {
            bench_record("child_created", bench_ticks(created));
            bench_record("child_exited", bench_ticks(exited));
        }
        bench_record("deletion_started", deletion_started);
        bench_record("deletion_ended", bench_now());
        bench_record_memory("parent", GetCurrentProcess());
        bench_record_write();
    }
    return static_cast<int>(exit_code);
}
