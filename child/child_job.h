// The job that ends the child with its launcher: created before the child, kept open for the
// launcher's whole life and never closed by hand, so the child goes when the launcher goes.
#pragma once

#include <windows.h>

// Creates the job with kill-on-close and silent breakaway. Silent: without a job the run goes
// on as before, its child then outliving a killed launcher.
void prepare_child_job();

// Puts the child into the job made by prepare_child_job. Silent when it cannot (no job, or an
// outer job that forbids it).
void place_child_in_job(HANDLE process);
