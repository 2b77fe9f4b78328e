// The parent's preparation of its child's start: what that start needs from system libraries,
// found on a thread of its own while the main thread checks, creates and extracts; the thread
// then makes the session window.
#pragma once

// Starts the preparation's thread; where no thread can be had, prepares here and now and starts
// the session window's thread.
void begin_child_start_preparation();

// Waits for the preparation to end: the profile directory, the splitter of the child's command
// line and the deletion's system functions found. The main thread reads what the thread found
// only after this.
void finish_child_start_preparation();
