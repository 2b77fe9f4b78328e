// The run sequence: a parent's run and a child's, each one list of steps from its role to its
// exit code, one call a step. Best-effort steps say so: the run goes on without them.
#include "launcher/run_sequence.h"

#include <windows.h>

#include "child/child_job.h"
#include "child/command_line.h"
#include "child/supervision.h"
#include "cleanup/console_events.h"
#include "cleanup/leftover_sweep.h"
#include "cleanup/run_cleanup.h"
#include "cleanup/run_directory.h"
#include "cleanup/session_window.h"
#include "cleanup/tree_deletion.h"
#include "launcher/child_start_preparation.h"
#include "launcher/role.h"
#include "paths/executable_path.h"
#include "paths/path_template.h"
#include "paths/run_directory_name.h"
#include "payload/entry_check.h"
#include "payload/extraction.h"
#include "payload/payload_reader.h"
#include "support/bounded_string.h"
#include "support/fatal.h"
#include "support/program_arguments.h"
#include "support/run_state.h"

namespace {

constexpr DWORD LIBRARY_SEARCH_FLAGS =
    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32;
// Where every later load by name looks, the application's own LoadLibraryW and delayed imports
// included: the directories added (the target directory) and System32, never the launcher's
// directory or the current one, where a planted DLL would be found first.
constexpr DWORD DEFAULT_LIBRARY_SEARCH_FLAGS = LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS;

using run_code_entry = int (*)(int argument_count, wchar_t** arguments, const wchar_t* library_path);

// The name of the run's directory in target_directory, absolute, the same in both roles;
// nothing of it exists yet in a parent. A failed expansion is reported before the full-path
// step: what it left (nothing, when the temp directory could not be had) is no directory to
// complete.
void name_run_directory() {
    if (!expand_path_template(target_directory, RUN_DIRECTORY_TEMPLATE, TARGET_DIRECTORY_CHARS)) {
        fatal_template_error(RUN_DIRECTORY_TEMPLATE);
    }
    wchar_t full_path[TARGET_DIRECTORY_CHARS];
    const DWORD length = GetFullPathNameW(target_directory, TARGET_DIRECTORY_CHARS, full_path, nullptr);
    if (length == 0 || length >= TARGET_DIRECTORY_CHARS) {
        internal_limit_exceeded();
    }
    copy_wide_bounded(target_directory, full_path, TARGET_DIRECTORY_CHARS);
}

// From here a console event runs the cleanup, which deletes nothing until the run is armed.
void register_console_handler() {
    if (!SetConsoleCtrlHandler(console_event_handler, TRUE)) {
        fatal_error(MESSAGE_HANDLER_REGISTRATION_FAILED);
    }
}

LONG WINAPI end_with_exception_code(EXCEPTION_POINTERS* exception) {
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI end_on_stack_overflow(EXCEPTION_POINTERS* exception) {
    if (exception->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
        end_with_exception_code(exception);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// Under Wine, a crash of the application ends the process with the exception's code, as it
// does on Windows: there, Wine would start its debugger, which may wait for a minute and more,
// and a stack overflow whose handlers find no room left on the stack would end the process
// with 0, as if it had succeeded. The overflow is therefore ended as soon as it is raised,
// before any handler walk. Windows itself is left to its own reporting. An application that
// sets a filter of its own replaces the first.
void end_crashes_with_their_codes_under_wine() {
    HMODULE system_library = GetModuleHandleW(L"ntdll.dll");
    if (system_library == nullptr || GetProcAddress(system_library, "wine_get_version") == nullptr) {
        return;
    }
    SetUnhandledExceptionFilter(end_with_exception_code);
    AddVectoredExceptionHandler(/*first*/ 0, end_on_stack_overflow);
}

}  // namespace

int run_application_library() {
    end_crashes_with_their_codes_under_wine();
    AddDllDirectory(target_directory);  // not examined: the load below reports what matters
    // A process whose loads could still reach a planted DLL does not load the application.
    if (!SetDefaultDllDirectories(DEFAULT_LIBRARY_SEARCH_FLAGS)) {
        fatal_system_error(MESSAGE_LOAD_LIBRARY_FAILED, GetLastError());
    }
    HMODULE library = LoadLibraryExW(main_library_path, nullptr, LIBRARY_SEARCH_FLAGS);
    if (library == nullptr) {
        fatal_system_error(MESSAGE_LOAD_LIBRARY_FAILED, GetLastError());
    }
    const auto run_code = reinterpret_cast<run_code_entry>(
        reinterpret_cast<void*>(GetProcAddress(library, "run_code")));
    if (run_code == nullptr) {
        fatal_error(MESSAGE_ENTRY_POINT_NOT_FOUND);
    }
    return run_code(program_argument_count, program_arguments, main_library_path);
}

namespace {

// A parent's run, from its role to its exit code.
int run_parent() {
    // Known before the thread below takes the loader: the module path's queries wait for it.
    const bool line_surely_fits = child_command_line_surely_fits();
    read_own_plain_path_name();
    hold_profile_slot();                    // found beside the run, entered after the extraction
    begin_child_start_preparation();
    name_run_directory();
    register_console_handler();
    check_payload_header();                 // ends the run when the header is not there
    raise_flag(cleanup_armed);              // from here a cleanup deletes the run's directory
    // A line is refused before anything is made; one that surely fits is built just before the
    // start, when the splitter's library has been loaded beside the run.
    if (!line_surely_fits) {
        build_child_command_line();         // refused here, with nothing made, when too long
    }
    check_payload_entries();                // a payload the walk would stop in makes nothing
    set_failure_cleanup(remove_unfinished_run);  // until the child runs, a failure leaves nothing
    const bool made_by_this_run = create_run_directory();
    if (made_by_this_run) {
        // Its mark, which every deletion checks first; unheld, no run.
        hold_run_directory(hold_purpose::mark_for_deletion);
    }
    walk_payload(payload_walk_mode::extract_all);
    // While the thread loads: the own path's short form asks the file system only.
    get_own_executable_path(/*resolved*/ false);  // for the child's environment
    finish_child_start_preparation();
    fill_profile_slot();                    // ends the run when the profile directory cannot be had
    if (line_surely_fits) {
        build_child_command_line();
    }
    publish_child_environment();
    // Before the start, never after it: the child is then born in the job, where a child put in
    // after its creation could outlive a launcher killed in between.
    join_child_job();                       // best effort: without it a killed launcher's child lives on
    launch_child();                         // ends the run with a message when it cannot start
    set_failure_cleanup(nullptr);
    start_leftover_sweep();                 // best effort, once the child runs: never its start's time
    const uint32_t exit_code = wait_for_child();
    cleanup_target();                       // best effort: what stays goes at a later start
    return static_cast<int>(exit_code);
}

// A child's run: the parent's directory, the first entry's name, the application.
int run_child() {
    name_run_directory();
    check_payload_header();
    walk_payload(payload_walk_mode::first_name_only);
    // An empty payload leaves no library to load; starting anything else would loop.
    if (main_library_path[0] == 0) {
        fatal_error(MESSAGE_NO_APPLICATION);
    }
    // Held for the child's life, so no sweep takes it if the launcher is killed; unheld, no run.
    hold_run_directory(hold_purpose::keep_from_sweeps);
    return run_application_library();
}

}  // namespace

int run_launcher() {
    const launcher_role role = detect_role();
    return role == launcher_role::parent ? run_parent() : run_child();
}
