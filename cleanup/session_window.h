// The session window: a hidden top-level window on a thread of its own in the parent role, the
// one way the system tells a process that has loaded user32, or has no console, that the
// session ends.
#pragma once

// The window's class, by which the tests find a launcher's window too.
constexpr wchar_t SESSION_WINDOW_CLASS[] = L"TarvenSessionWindow";

// Starts the window's thread and returns at once; user32 is loaded on that thread, so the
// child's start never waits for it. Silent: without the window a session's end cleans nothing.
void start_session_window();

// The window's thread itself, for a thread that has other work first: loads user32 there, makes
// the window and answers its messages; returns only when the window cannot be made. Silent.
void run_session_window();
