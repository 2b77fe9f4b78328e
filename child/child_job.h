// The job that ends the child with its launcher: the launcher joins it before it creates the
// child, keeps its handle for its whole life and never closes it by hand, so the child goes
// when the launcher goes.
#pragma once

// Creates the job with kill-on-close and puts the launcher itself in it, so that the child is
// a member from its creation. Silent: without a job the run goes on as before, its child then
// outliving a killed launcher.
void join_child_job();

// Once the child exists: lets every later process of the job's members leave it silently, so
// the programs that the application starts are no members and may outlive it.
void let_later_processes_leave_job();
