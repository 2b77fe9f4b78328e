// The test budget's clock, the register of what tests wait for, and the watchdog's thread.
#include "harness/test_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <map>
#include <mutex>

namespace {

// Holds each test to a time budget from two sides. The test's own thread cuts its waits to what is
// left, while a watchdog thread wakes every second and ends the process once a test is well past
// its budget. Both read the start time that the GoogleTest listener sets and clears, and the
// register of open waits, guarded by a mutex, supplies the watchdog's last message.
constexpr DWORD WATCHDOG_POLL_MS = 1000;
constexpr DWORD AWAIT_POLL_MS = 10;

std::atomic<ULONGLONG> test_started_at{0};  // 0 while no test runs
// Changed only in watch_test_time, before the watchdog thread exists, so both threads can read it
// without a lock.
DWORD budget_ms = TEST_BUDGET_MS;
std::mutex waits_lock;
std::map<unsigned, std::function<std::string()>> open_waits;
unsigned last_wait_id = 0;

std::string running_test_name() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "(no test)";
}

// Says what the test waits for and ends it, with every wait still open.
[[noreturn]] void end_overdue_test(ULONGLONG ran_ms) {
    // Held to the end, so no waiting_for can be destroyed while its description runs. A
    // description must not create a waiting_for itself, as that would block on this mutex.
    std::lock_guard<std::mutex> hold(waits_lock);
    std::printf("\nwatchdog: %s has run for %llu s, past its budget of %lu s; it is ended now.\n",
                running_test_name().c_str(), ran_ms / 1000, budget_ms / 1000);
    if (open_waits.empty()) std::printf("watchdog: it said of no wait what it waited for\n");
    for (const auto& [id, describe] : open_waits) std::printf("watchdog: waiting for %s\n", describe().c_str());
    // TerminateProcess does not flush the C streams, so the report would be lost without this.
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), TEST_WATCHDOG_EXIT_CODE);
    for (;;) Sleep(INFINITE);
}

DWORD WINAPI watch(void*) {
    for (;;) {
        Sleep(WATCHDOG_POLL_MS);
        // One copy serves both the check and the subtraction, so a test ending in between cannot
        // put 0 into the sum.
        const ULONGLONG started = test_started_at;
        // With the default budget this is 240000 + 30000 = 270000 ms, still below CTest's 300 s.
        if (started != 0 && GetTickCount64() - started >= budget_ms + budget_ms / 8) {
            end_overdue_test(GetTickCount64() - started);
        }
    }
}

class test_clock : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { test_started_at = GetTickCount64(); }
    void OnTestEnd(const ::testing::TestInfo&) override { test_started_at = 0; }
};

}  // namespace

DWORD within_test_budget(DWORD limit_ms) {
    const ULONGLONG started = test_started_at;
    if (started == 0) return limit_ms;
    const ULONGLONG spent = GetTickCount64() - started;
    // The comparison keeps the unsigned subtraction from wrapping. With 235000 of 240000 ms spent,
    // 5000 are left and a limit of 10000 is cut to that.
    const ULONGLONG left = spent >= budget_ms ? 0 : budget_ms - spent;
    return left < limit_ms ? static_cast<DWORD>(left) : limit_ms;
}

bool await_until(const std::function<bool()>& holds, DWORD limit_ms, HANDLE process) {
    const ULONGLONG deadline = GetTickCount64() + within_test_budget(limit_ms);
    while (!holds()) {
        if ((process != nullptr && WaitForSingleObject(process, 0) == WAIT_OBJECT_0) || GetTickCount64() >= deadline) {
            // Asked once more, because the condition may have come true after the loop's check,
            // for instance as the process's last act.
            return holds();
        }
        Sleep(AWAIT_POLL_MS);
    }
    return true;
}

waiting_for::waiting_for(std::function<std::string()> describe) {
    std::lock_guard<std::mutex> hold(waits_lock);
    id_ = ++last_wait_id;
    open_waits.emplace(id_, std::move(describe));
}

waiting_for::waiting_for(const std::string& what) : waiting_for(std::function<std::string()>([what] { return what; })) {}

waiting_for::~waiting_for() {
    std::lock_guard<std::mutex> hold(waits_lock);
    open_waits.erase(id_);
}

void watch_test_time() {
    wchar_t text[16];
    const DWORD length = GetEnvironmentVariableW(L"TARVEN_TEST_BUDGET_MS", text, 16);
    // A value that does not fit the buffer, is zero or does not start with a number leaves the
    // default budget.
    if (length > 0 && length < 16 && wcstoul(text, nullptr, 10) > 0) budget_ms = wcstoul(text, nullptr, 10);
    ::testing::UnitTest::GetInstance()->listeners().Append(new test_clock);
    HANDLE watchdog = CreateThread(nullptr, 0, watch, nullptr, 0, nullptr);
    if (watchdog != nullptr) CloseHandle(watchdog);
}
