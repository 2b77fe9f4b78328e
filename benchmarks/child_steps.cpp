// The child's start, step by step: the launcher's own functions in the order a child runs them,
// with the time after each step in the record. Role detection names this very process as the
// parent, so the proof runs in full (open, module path, both canonical paths) and succeeds.
// Built with the launcher's manifest and without it; the difference in the time from process
// creation to main_entered is what the manifest's activation context costs at start-up.
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

#include "bench_record.h"
#include "launcher/role.h"
#include "paths/path_template.h"
#include "payload/extraction.h"
#include "payload/payload_reader.h"
#include "support/program_arguments.h"
#include "support/run_state.h"

namespace {

constexpr wchar_t DIRECTORY_TEMPLATE[] = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";
constexpr DWORD LIBRARY_SEARCH_FLAGS =
    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32;
// A payload of one entry, "bench_app.dll", as far as a child reads it.
constexpr unsigned char FIRST_ENTRY[] = {'Q', 'J', 'X', 'b', 0, 'e', 0, 'n', 0, 'c', 0, 'h', 0, '_', 0, 'a', 0,
                                         'p', 0, 'p', 0, '.', 0, 'd', 0, 'l', 0, 'l', 0, 0, 0};

void set_variable(const wchar_t* name, const wchar_t* value) { SetEnvironmentVariableW(name, value); }

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const uint64_t main_entered = bench_now();
    program_argument_count = __argc;
    program_arguments = __wargv;
    SetDllDirectoryW(L"");
    wchar_t own_id[16];
    _snwprintf(own_id, 16, L"%lu", GetCurrentProcessId());
    set_variable(L"TARVEN_ONEFILE_PARENT", own_id);
    set_variable(L"TARVEN_ONEFILE_TIME_US", L"123456");
    set_variable(L"TARVEN_ONEFILE_RANDOM", L"AbCdEfGhIjK");
    const uint64_t variables_set = bench_now();
    const bool child = detect_role() == launcher_role::child;
    const uint64_t role_detected = bench_now();
    // The directory is never made: the library comes from this program's own directory.
    expand_path_template(target_directory, DIRECTORY_TEMPLATE, TARGET_DIRECTORY_CHARS);
    wchar_t full_path[TARGET_DIRECTORY_CHARS];
    GetFullPathNameW(target_directory, TARGET_DIRECTORY_CHARS, full_path, nullptr);
    const uint64_t directory_ready = bench_now();
    use_payload(FIRST_ENTRY, sizeof FIRST_ENTRY);
    check_payload_header();
    walk_payload(payload_walk_mode::first_name_only);
    const uint64_t first_name_read = bench_now();
    wchar_t library_directory[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, library_directory, MAX_PATH);
    wchar_t* last_backslash = length > 0 && length < MAX_PATH ? wcsrchr(library_directory, L'\\') : nullptr;
    if (last_backslash == nullptr) {
        return 2;
    }
    *last_backslash = 0;
    wchar_t library_path[MAX_PATH + 16];
    _snwprintf(library_path, MAX_PATH + 16, L"%ls\\bench_app.dll", library_directory);
    AddDllDirectory(library_directory);
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS);
    HMODULE library = LoadLibraryExW(library_path, nullptr, LIBRARY_SEARCH_FLAGS);
    const bool found = library != nullptr && GetProcAddress(library, "run_code") != nullptr;
    const uint64_t library_loaded = bench_now();
    if (bench_recording()) {
        bench_record("main_entered", main_entered);
        bench_record("variables_set", variables_set);
        bench_record("role_detected", role_detected);
        bench_record("directory_ready", directory_ready);
        bench_record("first_name_read", first_name_read);
        bench_record("library_loaded", library_loaded);
        bench_record("child_role", child ? 1 : 0);
        bench_record("library_found", found ? 1 : 0);
        bench_record_write();
    }
    return child && found ? 0 : 1;
}
