// The launcher's own steps, timed from outside its code: linked into a bench launcher with the
// linker's --wrap for each function named here, so that every call of one from another file
// goes through a wrapper that records the time before and after it. The shipped launcher is
// the same code without these wrappers. Keys carry the role: "parent_" or "child_". The
// parent appends its record after the deletion, behind the child's.
#include <windows.h>
#include <stdio.h>

#include "bench_record.h"
#include "cleanup/run_directory.h"
#include "launcher/role.h"
#include "payload/extraction.h"

namespace {

const char* role_prefix = "parent_";

void record_step(const char* step, const char* edge, uint64_t time) {
    char key[96];
    snprintf(key, sizeof key, "%s%s_%s", role_prefix, step, edge);
    bench_record(key, time);
}

}  // namespace

// One wrapper: __wrap_SYMBOL times __real_SYMBOL, which the linker binds to the launcher's own.
#define TIMED_STEP(symbol, step, result, parameters, arguments)  \
    extern "C" result __real_##symbol parameters;                  \
    extern "C" result __wrap_##symbol parameters {                 \
        const uint64_t begun = bench_now();                        \
        struct record_end {                                        \
            uint64_t begun;                                        \
            ~record_end() {                                        \
                record_step(step, "begin", begun);                 \
                record_step(step, "end", bench_now());             \
            }                                                      \
        } recorder{begun};                                         \
        return __real_##symbol arguments;                          \
    }

extern "C" launcher_role __real__Z11detect_rolev();
extern "C" launcher_role __wrap__Z11detect_rolev() {
    const uint64_t begun = bench_now();
    const launcher_role role = __real__Z11detect_rolev();
    role_prefix = role == launcher_role::child ? "child_" : "parent_";
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        record_step("process", "created", bench_ticks(created));
    }
    record_step("detect_role", "begin", begun);
    record_step("detect_role", "end", bench_now());
    return role;
}

TIMED_STEP(_Z20check_payload_headerv, "payload_header", void, (), ())
TIMED_STEP(_Z21check_payload_entriesv, "payload_check", void, (), ())
TIMED_STEP(_Z12walk_payload17payload_walk_mode, "walk", void, (payload_walk_mode mode), (mode))
TIMED_STEP(_Z25publish_child_environmentv, "child_environment", void, (), ())
TIMED_STEP(_Z24build_child_command_linev, "command_line", void, (), ())
TIMED_STEP(_Z14join_child_jobv, "job", void, (), ())
TIMED_STEP(_Z29let_later_processes_leave_jobv, "job_after_start", void, (), ())
TIMED_STEP(_Z20create_run_directoryv, "run_directory", bool, (), ())
TIMED_STEP(_Z12launch_childv, "launch", void, (), ())
TIMED_STEP(_Z20start_leftover_sweepv, "sweep", void, (), ())
TIMED_STEP(_Z14wait_for_childv, "wait", uint32_t, (), ())
TIMED_STEP(_Z20delete_run_directoryv, "deletion", void, (), ())
TIMED_STEP(_Z29begin_child_start_preparationv, "preparation_start", void, (), ())
TIMED_STEP(_Z30finish_child_start_preparationv, "preparation_wait", void, (), ())
TIMED_STEP(_Z22find_profile_directoryv, "profile_search", void, (), ())
TIMED_STEP(_Z34prepare_shell_command_line_to_argvv, "splitter_search", void, (), ())

// The preparation thread's call, the first: the sweep's start calls it again after the child's.
extern "C" void __real__Z21prepare_tree_deletionv();
extern "C" void __wrap__Z21prepare_tree_deletionv() {
    static volatile LONG calls = 0;
    const uint64_t begun = bench_now();
    __real__Z21prepare_tree_deletionv();
    if (InterlockedIncrement(&calls) == 1) {
        record_step("deletion_functions", "begin", begun);
        record_step("deletion_functions", "end", bench_now());
    }
}

// A child's last step before it loads the application: its record goes to the file there,
// where the application adds its own.
extern "C" void __real__Z18hold_run_directory12hold_purpose(hold_purpose purpose);
extern "C" void __wrap__Z18hold_run_directory12hold_purpose(hold_purpose purpose) {
    const uint64_t begun = bench_now();
    __real__Z18hold_run_directory12hold_purpose(purpose);
    record_step("hold", "begin", begun);
    record_step("hold", "end", bench_now());
    if (role_prefix[0] == 'c' && bench_recording()) {
        bench_record_append();
    }
}

// The deletion ends the parent's run; its record goes to the file then, after the child's.
extern "C" void __real__Z14cleanup_targetm(unsigned long grace);
extern "C" void __wrap__Z14cleanup_targetm(unsigned long grace) {
    const uint64_t begun = bench_now();
    __real__Z14cleanup_targetm(grace);
    record_step("cleanup", "begin", begun);
    record_step("cleanup", "end", bench_now());
    if (bench_recording()) {
        bench_record_append();
    }
}
