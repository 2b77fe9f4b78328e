// Probe for the child process management: one executable that is both a supervising launcher
// (parent role) and, started again by launch_child, the application it supervises (child role).
//
//   run DIR CODE SLEEP_MS OPTIONS [ARGS...]
//     parent: target_directory = DIR held as the run's own, armed, console handler registered,
//             the child's command line built, then the child's launch, the sweep, the wait
//             and the cleanup, as a run has them.
//     child:  reports its arguments and the two published variables, sleeps, returns CODE.
//     OPTIONS, comma-separated, "-" for none:
//       pid=PATH     the child writes its process id to PATH once it runs
//       call=N       the parent calls console_event_handler(N) on a thread of its own once the
//                    child runs (once it has written its pid file, with pid=) and reports
//                    "handler=... directory=... child=..."
//       nolaunch     own_module_path names a file that does not exist
//       module=PATH  own_module_path names PATH, a file that is no program
//       unarmed      cleanup_armed stays lowered
//       twice        after that cleanup, cleanup_target again, reported as "second_cleanup_ms=N"
//       quiet        the child reports nothing
//       ignore       the child ignores Ctrl-C
//       errors=PATH  the parent writes its standard error to PATH
//       busy=MS      once the child runs, a thread of the parent takes the deletion's turn
//                    and keeps it for MS ms, as another cleanup's walk of a large tree does
//   send DIR PID_FILE OPTIONS
//     takes a console of its own, starts "run DIR 5 60000 quiet,pid=PID_FILE,OPTIONS" in it,
//     sends Ctrl-C to the whole console once the child runs, and reports
//     "launcher=CODE child=CODE elapsed_ms=N" (STILL_ACTIVE when one runs on past 15 s); a
//     launcher whose child start Wine refused is reported as "repeated=MESSAGE" and started
//     once more
//   fill N UNIT      appends one argument of N code units UNIT to child_command_line, then
//                    reports "length=N", or "too_long" when it does not fit
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "child/child_job.h"
#include "child/command_line.h"
#include "child/supervision.h"
#include "cleanup/console_events.h"
#include "cleanup/leftover_sweep.h"
#include "cleanup/run_cleanup.h"
#include "cleanup/run_directory.h"
#include "harness/probe_protocol.h"
#include "harness/process_start.h"
#include "launcher/role.h"
#include "support/bounded_string.h"
#include "support/fatal.h"
#include "support/program_arguments.h"
#include "support/run_state.h"

namespace {

struct probe_options {
    std::wstring pid_file;
    std::wstring error_file;
    std::wstring module_path;
    int handler_code = -1;
    DWORD busy_ms = 0;
    bool no_launch = false;
    bool unarmed = false;
    bool twice = false;
    bool quiet = false;
    bool ignore = false;
};

constexpr DWORD SEND_WAIT_MS = 15000;

std::wstring variable(const wchar_t* name) {
    wchar_t value[8192];
    const DWORD length = GetEnvironmentVariableW(name, value, 8192);
    return length > 0 && length < 8192 ? value : L"(unset)";
}

probe_options parse_options(const std::wstring& text) {
    probe_options options;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(L',', start);
        if (end == std::wstring::npos) end = text.size();
        const std::wstring item = text.substr(start, end - start);
        if (item.rfind(L"pid=", 0) == 0) options.pid_file = item.substr(4);
        if (item.rfind(L"errors=", 0) == 0) options.error_file = item.substr(7);
        if (item.rfind(L"call=", 0) == 0) options.handler_code = std::stoi(item.substr(5));
        if (item.rfind(L"busy=", 0) == 0) options.busy_ms = std::stoul(item.substr(5));
        if (item.rfind(L"module=", 0) == 0) options.module_path = item.substr(7);
        if (item == L"nolaunch") options.no_launch = true;
        if (item == L"unarmed") options.unarmed = true;
        if (item == L"twice") options.twice = true;
        if (item == L"quiet") options.quiet = true;
        if (item == L"ignore") options.ignore = true;
        start = end + 1;
    }
    return options;
}

// Written under another name first, so a reader never sees a partial id.
void write_pid_file(const std::wstring& path) {
    const std::wstring partial = path + L".partial";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    const std::string text = std::to_string(GetCurrentProcessId());
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

int act_as_application(int argc, wchar_t** argv, const probe_options& options) {
    for (int i = 0; i < argc && !options.quiet; ++i) {
        write_utf8_line(L"argv[" + std::to_wstring(i) + L"]=" + argv[i]);
    }
    if (!options.quiet) {
        write_utf8_line(L"TARVEN_ONEFILE_DIRECTORY=" + variable(L"TARVEN_ONEFILE_DIRECTORY"));
        write_utf8_line(L"TARVEN_ORIGINAL_ARGV0=" + variable(L"TARVEN_ORIGINAL_ARGV0"));
    }
    if (options.ignore) SetConsoleCtrlHandler(nullptr, TRUE);
    if (!options.pid_file.empty()) write_pid_file(options.pid_file);
    Sleep(wcstoul(argv[4], nullptr, 10));
    return static_cast<int>(wcstoul(argv[3], nullptr, 0));
}

constexpr DWORD CHILD_WAIT_MS = 60000;

// Waits for the child's handle to be published; false when none came in time.
bool await_child_process() {
    for (DWORD waited = 0; child_process == nullptr; waited += 10) {
        if (waited >= CHILD_WAIT_MS) return false;
        Sleep(10);
    }
    return true;
}

// Another cleanup's deletion attempt that outlasts the main thread's retries: the turn is
// taken as a cleanup takes it and left to the process's end or to its time.
DWORD WINAPI keep_deletion_turn(void* busy_ms) {
    if (!await_child_process()) return 0;
    while (!raise_flag_first(deletion_attempt_running)) Sleep(1);
    Sleep(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(busy_ms)));
    lower_flag(deletion_attempt_running);
    return 0;
}

// Calls the handler as the platform would, on a thread that is not the main one, while the
// child runs, and reports what it left behind.
void call_handler_while_child_runs(DWORD code, const std::wstring& pid_file) {
    // A loaded machine can take a second to set the child up: its time is counted from then.
    for (DWORD waited = 0; !pid_file.empty() && read_whole_file(pid_file).empty() && waited < CHILD_WAIT_MS; waited += 10) {
        Sleep(10);
    }
    if (!await_child_process()) {
        write_utf8_line(L"handler=none child=never published");
        return;
    }
    const BOOL result = console_event_handler(code);
    HANDLE still_published = child_process;
    const bool running = still_published != nullptr && WaitForSingleObject(still_published, 0) == WAIT_TIMEOUT;
    const bool present = GetFileAttributesW(target_directory) != INVALID_FILE_ATTRIBUTES;
    write_utf8_line(std::wstring(L"handler=") + (result ? L"TRUE" : L"FALSE") +
               L" directory=" + (present ? L"present" : L"absent") +
               L" child=" + (running ? L"running" : L"stopped"));
}

int supervise(const std::wstring& directory, const probe_options& options) {
    copy_wide_bounded(target_directory, directory.c_str(), TARGET_DIRECTORY_CHARS);
    // The test made the directory as the extraction would have: the run holds it as its own.
    hold_run_directory(hold_purpose::mark_for_deletion);
    if (!options.error_file.empty()) _wfreopen(options.error_file.c_str(), L"w", stderr);
    if (!SetConsoleCtrlHandler(console_event_handler, TRUE)) {
        write_utf8_line(L"handler registration failed");
    }
    if (!options.unarmed) raise_flag(cleanup_armed);
    if (options.no_launch) {
        copy_wide_bounded(own_module_path, L"C:\\no such directory\\missing.exe", OWN_MODULE_PATH_CHARS);
    }
    if (options.busy_ms > 0) {
        // Not joined: a process ends with its main thread, whatever the others do.
        HANDLE busy = CreateThread(nullptr, 0, keep_deletion_turn,
                                   reinterpret_cast<void*>(static_cast<ULONG_PTR>(options.busy_ms)), 0, nullptr);
        if (busy != nullptr) CloseHandle(busy);
    }
    if (!options.module_path.empty()) {
        copy_wide_bounded(own_module_path, options.module_path.c_str(), OWN_MODULE_PATH_CHARS);
    }
    build_child_command_line();
    std::thread caller;
    if (options.handler_code >= 0) {
        caller = std::thread(call_handler_while_child_runs, static_cast<DWORD>(options.handler_code), options.pid_file);
    }
    publish_child_environment();
    join_child_job();
    set_failure_cleanup(remove_unfinished_run);
    launch_child();
    set_failure_cleanup(nullptr);
    start_leftover_sweep();
    const uint32_t exit_code = wait_for_child();
    cleanup_target();
    if (caller.joinable()) caller.join();
    if (options.twice) {
        const ULONGLONG start = GetTickCount64();
        cleanup_target();
        write_utf8_line(L"second_cleanup_ms=" + std::to_wstring(GetTickCount64() - start));
    }
    return static_cast<int>(exit_code);
}

BOOL WINAPI keep_running(DWORD) { return TRUE; }

DWORD exit_code_after(HANDLE process, ULONGLONG deadline) {
    const ULONGLONG now = GetTickCount64();
    WaitForSingleObject(process, deadline > now ? static_cast<DWORD>(deadline - now) : 0);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process, &code);
    return code;
}

// Starts the supervising launcher in this console and waits for its child's process id file.
// Returns the child, or nullptr when none ran within 10 s or the launcher ended without one.
HANDLE start_in_console(std::wstring command_line, const std::wstring& pid_file, PROCESS_INFORMATION* launcher) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    const wchar_t* own_path = get_own_module_path();
    if (!start_with_retries([&] {
            return CreateProcessW(own_path, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                  &startup, launcher);
        })) {
        return nullptr;
    }
    CloseHandle(launcher->hThread);
    HANDLE child = nullptr;
    for (int i = 0; i < 1000 && child == nullptr; ++i) {
        const bool launcher_ended = WaitForSingleObject(launcher->hProcess, 0) == WAIT_OBJECT_0;
        const std::string text = read_whole_file(pid_file);
        if (!text.empty()) {
            child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, strtoul(text.c_str(), nullptr, 10));
        }
        if (child == nullptr && launcher_ended) break;
        if (child == nullptr) Sleep(10);
    }
    return child;
}

// Ctrl-C to console group 0 reaches every process of the console, this one too, which stays.
int send_ctrl_c(const std::wstring& directory, const std::wstring& pid_file, const std::wstring& options) {
    FreeConsole();
    if (!AllocConsole()) return USAGE_EXIT_CODE;
    SetConsoleCtrlHandler(keep_running, TRUE);
    const std::wstring error_file = pid_file + L".err";
    std::wstring command_line =
        L"child_probe run \"" + directory + L"\" 5 60000 quiet,pid=" + pid_file + L",errors=" + error_file;
    if (options != L"-") command_line += L"," + options;
    PROCESS_INFORMATION launcher{};
    HANDLE child = start_in_console(command_line, pid_file, &launcher);
    const std::string refusal = child == nullptr ? read_whole_file(error_file) : "";
    if (child == nullptr && names_refused_child_start(refusal)) {
        write_utf8_line(L"repeated=" + std::wstring(refusal.begin(), refusal.begin() + refusal.find('\n')));
        CloseHandle(launcher.hProcess);
        child = start_in_console(command_line, pid_file, &launcher);
    }
    if (child == nullptr) return USAGE_EXIT_CODE;
    const ULONGLONG start = GetTickCount64();
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    const DWORD launcher_code = exit_code_after(launcher.hProcess, start + SEND_WAIT_MS);
    const ULONGLONG elapsed = GetTickCount64() - start;
    const DWORD child_code = exit_code_after(child, start + SEND_WAIT_MS);
    write_utf8_line(L"launcher=" + std::to_wstring(launcher_code) + L" child=" + std::to_wstring(child_code) +
               L" elapsed_ms=" + std::to_wstring(elapsed));
    TerminateProcess(child, 1);
    TerminateProcess(launcher.hProcess, 1);
    return 0;
}

int fill(size_t count, wchar_t unit) {
    clear_child_command_line();
    if (!append_command_line_argument(std::wstring(count, unit).c_str())) {
        write_utf8_line(L"too_long");
        return 0;
    }
    write_utf8_line(L"length=" + std::to_wstring(wcslen(child_command_line)));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    program_argument_count = argc;
    program_arguments = argv;
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"fill" && argc == 4) {
        return fill(wcstoul(argv[2], nullptr, 10), static_cast<wchar_t>(wcstoul(argv[3], nullptr, 0)));
    }
    if (mode == L"send" && argc == 5) {
        return send_ctrl_c(argv[2], argv[3], argv[4]);
    }
    if (mode != L"run" || argc < 6) return USAGE_EXIT_CODE;
    const probe_options options = parse_options(argv[5]);
    if (detect_role() == launcher_role::child) {
        return act_as_application(argc, argv, options);
    }
    return supervise(argv[2], options);
}
