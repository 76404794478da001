// Bounds for a test's waits on work that another thread must do (a call run
// on a manager or worker thread, a flush, a synchronous call that completes
// elsewhere). A wait that runs out means that work is stuck or lost for
// good, and the stuck thread holds the test's state, so the test can neither
// go on nor tear down: the helpers then fail the test, saying which wait it
// was, and end the program, so a fault shows as a failure rather than as a
// program that hangs until the runner kills it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace krv::testing {

// A watchdog, never a timing check: far above what any awaited step (a
// thread, socket or process starting, a call completing elsewhere) takes
// under the sanitizers on two cores that other work keeps busy.
inline constexpr std::chrono::seconds kTestWaitBound{60};
// The same bound for interfaces that count milliseconds (poll, timeouts).
inline constexpr int kTestWaitBoundMs = static_cast<int>(kTestWaitBound.count() * 1000);

// Fails the running test for the stuck wait and ends the program.
[[noreturn]] void failStuckWait(const char* what);

// Waits on `changed` under `lock` until done() holds, at most the bound.
template <typename Done>
void waitBounded(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Done done, const char* what) {
  if (!changed.wait_for(lock, kTestWaitBound, done)) failStuckWait(what);
}

// Polls `done` every millisecond of real time until it holds, at most the
// bound; whether it held (for state another thread changes without a
// condition to wait on, such as a double's counters).
bool pollUntil(const std::function<bool()>& done);

// Runs a call that waits for other threads (a flush, a queue's sync) on a
// helper thread and waits for its return, at most the bound.
void callBounded(const char* what, const std::function<void()>& call);

// Every test program ends itself, as a failure, when one test case runs
// longer than this (KRV_TEST_CASE_BOUND_SECONDS overrides it): the safety
// net of the synchronous calls that tests make directly. Installed by the
// programs' main.
void installTestCaseBound();

}  // namespace krv::testing
