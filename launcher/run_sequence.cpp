// The run sequence: the target directory, the console handler, the payload walk, and then the
// child's hand-over to the application library or the parent's supervision of the child.
#include "launcher/run_sequence.h"

#include <windows.h>

#include "child/supervision.h"
#include "cleanup/console_events.h"
#include "cleanup/leftover_sweep.h"
#include "cleanup/run_cleanup.h"
#include "cleanup/run_directory.h"
#include "cleanup/session_window.h"
#include "paths/path_template.h"
#include "paths/run_directory_name.h"
#include "payload/entry_check.h"
#include "payload/extraction.h"
#include "payload/payload_reader.h"
#include "support/bounded_string.h"
#include "support/fatal.h"
#include "support/program_arguments.h"
#include "support/run_state.h"
#include "support/shell_functions.h"

namespace {

constexpr DWORD LIBRARY_SEARCH_FLAGS =
    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32;
// Where every later load by name looks, the application's own LoadLibraryW and delayed imports
// included: the directories added (the target directory) and System32, never the launcher's
// directory or the current one, where a planted DLL would be found first.
constexpr DWORD DEFAULT_LIBRARY_SEARCH_FLAGS = LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS;

using run_code_entry = int (*)(int argument_count, wchar_t** arguments, const wchar_t* library_path);

// A failed expansion is reported before the full-path step: what it left (nothing, when the
// temp directory could not be had) is no directory to complete.
bool prepare_target_directory() {
    if (!expand_path_template(target_directory, RUN_DIRECTORY_TEMPLATE, TARGET_DIRECTORY_CHARS)) {
        return false;
    }
    wchar_t full_path[TARGET_DIRECTORY_CHARS];
    const DWORD length = GetFullPathNameW(target_directory, TARGET_DIRECTORY_CHARS, full_path, nullptr);
    if (length == 0 || length >= TARGET_DIRECTORY_CHARS) {
        internal_limit_exceeded();
    }
    copy_wide_bounded(target_directory, full_path, TARGET_DIRECTORY_CHARS);
    return true;
}

// The failure cleanup of the extraction: the file being written is closed first, or it would
// stay.
void remove_failed_extraction() {
    close_open_entry_file();
    remove_unfinished_run();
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

int run_launcher(launcher_role role) {
    if (!prepare_target_directory()) {
        fatal_template_error(RUN_DIRECTORY_TEMPLATE);
    }
    if (role == launcher_role::parent) {
        if (!SetConsoleCtrlHandler(console_event_handler, TRUE)) {
            fatal_error(MESSAGE_HANDLER_REGISTRATION_FAILED);
        }
        start_session_window();
    }
    check_payload_header();
    cleanup_armed = true;
    if (role == launcher_role::child) {
        walk_payload(payload_walk_mode::first_name_only);
        // An empty payload leaves no library to load; starting anything else would loop.
        if (main_library_path[0] == 0) {
            fatal_error(MESSAGE_NO_APPLICATION);
        }
        // Held for the child's whole life, so no sweep takes it should the launcher be killed.
        hold_run_directory();
        return run_application_library();
    }
    // A run that fails half way through its files takes them away again; one whose child cannot
    // start keeps them, as they are then complete.
    set_failure_cleanup(remove_failed_extraction);
    find_command_line_splitter();
    // A payload that the walk would stop in makes nothing.
    check_payload_entries();
    if (create_run_directory()) {
        hold_run_directory();  // made by this run: held, and its identity kept for the cleanup
    }
    walk_payload(payload_walk_mode::extract_all);
    set_failure_cleanup(nullptr);
    launch_child();
    // Once the child runs, never before: the sweep's time is never the child's start.
    start_leftover_sweep();
    const uint32_t exit_code = wait_for_child();
    cleanup_target();
    return static_cast<int>(exit_code);
}
