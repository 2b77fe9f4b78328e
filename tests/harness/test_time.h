// Every test ends well within CTest's limit, and says why when it runs out of time: its waits
// take their bound from what is left of its budget, and a watchdog ends a test that a platform
// call holds for good, after it has said what the test was waiting for.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

// The time a test may take in all; CTest's limit is 300 s. TARVEN_TEST_BUDGET_MS sets another
// (the watchdog's own test takes a short one).
constexpr DWORD TEST_BUDGET_MS = 240000;
// The watchdog ends a test still running an eighth of the budget after its end.
// The exit code of a test that the watchdog ended.
constexpr UINT TEST_WATCHDOG_EXIT_CODE = 124;

// `limit_ms`, or what is left of the running test's budget when that is less (0 once it is
// spent), so that a test whose waits all run out still ends within its budget.
DWORD within_test_budget(DWORD limit_ms);

// What the test waits for while the object lives, as the watchdog says it should the wait never
// return: the text that `describe` gives at that moment (which process is alive, what a
// directory holds, which phase was reached).
class waiting_for {
public:
    explicit waiting_for(std::function<std::string()> describe);
    explicit waiting_for(const std::string& what);
    ~waiting_for();
    waiting_for(const waiting_for&) = delete;
    waiting_for& operator=(const waiting_for&) = delete;

private:
    unsigned id_;
};

// Polls until the condition holds, the process (when one is given) has ended, or the limit,
// cut to the test's budget, has passed; returns whether the condition held at the end.
bool await_until(const std::function<bool()>& holds, DWORD limit_ms, HANDLE process = nullptr);

// Starts the budget's clock and the watchdog at each test's start; called once by the test
// program's entry.
void watch_test_time();
