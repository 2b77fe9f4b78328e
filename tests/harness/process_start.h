// The one retry policy for process starts in tests, probes and test applications: Wine under
// load now and then refuses CreateProcessW with error 1359 for no fault of the program started.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <string>

constexpr DWORD PROCESS_START_ATTEMPTS = 6;
constexpr DWORD FIRST_START_PAUSE_MS = 100;

// The errors that a start is tried again after: ERROR_INTERNAL_ERROR is what a loaded Wine
// gives when the new process could not be set up in time.
inline bool is_refused_start_error(DWORD error) { return error == ERROR_INTERNAL_ERROR; }

// True when a launcher's standard error begins with its message for a child start that Wine
// refused: "Error, couldn't launch child ([Error 1359] ...)".
inline bool names_refused_child_start(const std::string& err) {
    static const std::string prefix = "Error, couldn't launch child ([Error ";
    return err.rfind(prefix, 0) == 0 && is_refused_start_error(std::strtoul(err.c_str() + prefix.size(), nullptr, 10));
}

// Calls `start` (a CreateProcessW call or one like it, returning nonzero on success) until it
// succeeds, fails with an error that is no refusal, or has failed PROCESS_START_ATTEMPTS times,
// pausing 100 ms, 200 ms, 400 ms and so on between attempts. Returns whether it started;
// GetLastError() then holds the last attempt's error. `attempts` counts the calls made.
template <typename Start>
bool start_with_retries(Start start, DWORD* attempts = nullptr) {
    DWORD pause_ms = FIRST_START_PAUSE_MS;
    for (DWORD attempt = 1;; ++attempt) {
        if (attempts != nullptr) *attempts = attempt;
        if (start()) return true;
        const DWORD error = GetLastError();
        if (!is_refused_start_error(error) || attempt == PROCESS_START_ATTEMPTS) {
            SetLastError(error);
            return false;
        }
        Sleep(pause_ms);
        pause_ms *= 2;
    }
}
