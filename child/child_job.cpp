// The child's job: when the launcher ends in any way, its handle to the job closes and the
// system ends the child; programs that the application starts are no members and live on.
#include "child/child_job.h"

namespace {

// Kill-on-close ends the child with the launcher's last handle; silent breakaway keeps the
// programs the child starts out of the job, so they may outlive the application.
constexpr DWORD CHILD_JOB_LIMITS = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;

// Main thread only; never closed, since closing it would end the child at once. Not
// inheritable, so no child holds it and keeps it open after the launcher has gone.
HANDLE child_job = nullptr;

}  // namespace

void prepare_child_job() {
    HANDLE job = CreateJobObjectW(/*security attributes*/ nullptr, /*name*/ nullptr);
    if (job == nullptr) {
        return;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = CHILD_JOB_LIMITS;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return;
    }
    child_job = job;
}

void place_child_in_job(HANDLE process) {
    if (child_job == nullptr) {
        return;
    }
    // Not examined: a child that an outer job keeps out of this one runs as before.
    AssignProcessToJobObject(child_job, process);
}
