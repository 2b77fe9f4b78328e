// The child's job: when the launcher ends in any way, its handle to the job closes and the
// system ends the child; programs that the application starts are no members and live on.
#include "child/child_job.h"

#include <windows.h>

namespace {

// While the child is created its membership must be inherited: breakaway only on request,
// which the launcher never makes. Afterwards silent breakaway keeps everything that the job's
// members start out of it.
constexpr DWORD CHILD_CREATION_LIMITS = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
constexpr DWORD CHILD_RUNNING_LIMITS = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;

// Main thread only; never closed, since closing it would end the child at once. Not
// inheritable, so no child holds it and keeps it open after the launcher has gone.
HANDLE child_job = nullptr;

bool set_job_limits(HANDLE job, DWORD limits) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION information = {};
    information.BasicLimitInformation.LimitFlags = limits;
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &information, sizeof information) != 0;
}

}  // namespace

// The launcher joins rather than assigning the child after its creation: under Wine the
// creation returns only after the child's loader has run, and a launcher killed meanwhile
// would leave a child outside the job; a suspended start, the other way, froze children
// under Wine. The launcher itself is a member too; its last handle goes with it, so the
// kill on close never meets a launcher that still runs.
void join_child_job() {
    HANDLE job = CreateJobObjectW(/*security attributes*/ nullptr, /*name*/ nullptr);
    if (job == nullptr) {
        return;
    }
    // An outer job that forbids another refuses the assignment: the run goes on as before.
    if (!set_job_limits(job, CHILD_CREATION_LIMITS) || !AssignProcessToJobObject(job, GetCurrentProcess())) {
        CloseHandle(job);
        return;
    }
    child_job = job;
}

void let_later_processes_leave_job() {
    if (child_job != nullptr) {
        set_job_limits(child_job, CHILD_RUNNING_LIMITS);  // not examined: members' programs then stay members
    }
}
