// Child supervision: launcher_directory, publish_child_environment, the child's start and the
// wait for its exit code.
#include "child/supervision.h"

#include <wchar.h>

#include "child/child_job.h"
#include "child/command_line.h"
#include "paths/executable_path.h"
#include "support/bounded_string.h"
#include "support/code_units.h"
#include "support/environment.h"
#include "support/fatal.h"
#include "support/program_arguments.h"
#include "support/run_state.h"

wchar_t launcher_directory[LAUNCHER_DIRECTORY_CHARS];

namespace {

constexpr uint32_t UNREADABLE_EXIT_CODE = 1;

// The child's handle for the main thread's wait; the cleanup has its own in child_process.
HANDLE launched_child = nullptr;

void prepare_startup_record(STARTUPINFOW* startup) {
    ZeroMemory(startup, sizeof *startup);
    startup->cb = sizeof *startup;
    startup->dwFlags = STARTF_USESTDHANDLES;
    // Passed on as reported, null or invalid ones included.
    startup->hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup->hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup->hStdError = GetStdHandle(STD_ERROR_HANDLE);
}

// The console handler's cleanup gets a handle of its own: whichever thread closes its handle
// then never pulls the other's from under a wait or an exit-code read. Without a duplicate
// the handler cannot stop the child, but the child shares the console and gets the event too.
void share_child_handle(HANDLE process) {
    HANDLE shared = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &shared,
                        /*access*/ 0, /*inherit*/ FALSE, DUPLICATE_SAME_ACCESS)) {
        InterlockedExchangePointer(&child_process, shared);
    }
}

void close_shared_child_handle() {
    HANDLE shared = InterlockedExchangePointer(&child_process, nullptr);
    if (shared != nullptr) {
        CloseHandle(shared);
    }
}

// The process-creation call takes an application name shorter than MAX_PATH only: a launcher
// deeper than that starts its child through its path with the directory in short form. The
// child's role detection compares canonical forms, so it still recognises its parent.
const wchar_t* startable_module_path(const wchar_t* module_path) {
    if (wcslen(module_path) < MAX_PATH) {
        return module_path;
    }
    return get_own_executable_path(false);
}

constexpr DWORD START_RETRY_FIRST_PAUSE_MS = 50;
constexpr DWORD START_RETRY_LAST_PAUSE_MS = 400;  // 50 + 100 + 200 + 400 ms at the most

// Starts the child under the start-flag protocol: the flag is set before the cleanup flag is
// read, as a cleanup sets its own flag before it reads this one, so either the cleanup waits
// for the start or no child starts at all; the console event that began the cleanup ends the
// process once the handler returns. Returns the child's process handle, already shared with
// the cleanup. Exits with a message when the child cannot be created.
HANDLE start_child(const wchar_t* module_path, STARTUPINFOW* startup) {
    PROCESS_INFORMATION child = {};
    raise_flag(child_starting);
    if (cleanup_has_begun()) {
        lower_flag(child_starting);
        Sleep(INFINITE);
    }
    const wchar_t* application = startable_module_path(module_path);
    // Wine refuses a start now and then on a loaded machine with ERROR_INTERNAL_ERROR and takes
    // the same start a moment later; the pauses stay short, as a cleanup waits for the start.
    BOOL started = FALSE;
    for (DWORD pause_ms = START_RETRY_FIRST_PAUSE_MS;; pause_ms *= 2) {
        started = CreateProcessW(application, child_command_line, /*process attributes*/ nullptr,
                                 /*thread attributes*/ nullptr, /*inherit handles*/ TRUE, NORMAL_PRIORITY_CLASS,
                                 /*environment*/ nullptr, /*current directory*/ nullptr, startup, &child);
        if (started || GetLastError() != ERROR_INTERNAL_ERROR || pause_ms > START_RETRY_LAST_PAUSE_MS) {
            break;
        }
        Sleep(pause_ms);
    }
    if (!started) {
        const DWORD error = GetLastError();
        lower_flag(child_starting);
        fatal_system_error(MESSAGE_LAUNCH_CHILD_FAILED, error);
    }
    // At once: the child runs launcher code for its first milliseconds and starts nothing yet.
    let_later_processes_leave_job();
    CloseHandle(child.hThread);
    share_child_handle(child.hProcess);
    lower_flag(child_starting);
    return child.hProcess;
}

// Waits for the child without limit and returns its exit code, or 1 when it cannot be read.
// Closes the handle and the cleanup's shared one.
uint32_t wait_for_child_exit(HANDLE process) {
    // Not examined: a failed wait goes straight on to the exit-code read.
    WaitForSingleObject(process, INFINITE);
    DWORD exit_code = 0;
    if (GetExitCodeProcess(process, &exit_code)) {
        publish_child_exit_code(exit_code);  // before the cleanup's handle goes
    } else {
        exit_code = UNREADABLE_EXIT_CODE;
    }
    CloseHandle(process);
    close_shared_child_handle();
    return exit_code;
}

}  // namespace

void publish_child_environment() {
    copy_wide_bounded(launcher_directory, get_own_executable_path(false), LAUNCHER_DIRECTORY_CHARS);
    wchar_t* last_backslash = wcsrchr(launcher_directory, BACKSLASH);
    if (last_backslash != nullptr) {
        *last_backslash = 0;
    }
    // Not examined: the launcher never reads these; they exist for the application.
    set_env_narrow("TARVEN_ONEFILE_DIRECTORY", launcher_directory);
    set_env_narrow("TARVEN_ORIGINAL_ARGV0", program_arguments[0]);
}

void launch_child() {
    STARTUPINFOW startup;
    prepare_startup_record(&startup);
    launched_child = start_child(get_own_module_path(), &startup);
}

uint32_t wait_for_child() {
    return wait_for_child_exit(launched_child);
}
