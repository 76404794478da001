// A pid given again to another process: the record of the process that had
// it sends the new one nothing. Staged in a pid namespace of its own (with
// its own /proc), where the next pid is chosen through ns_last_pid.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/fixtures/background_process.h"
#include "tests/fixtures/netns.h"

namespace background_process_reuse_test {

using krv::testing::BackgroundProcess;

// How the staging ended: the exit status of the namespace's first process.
enum Outcome : int {
  kNotSignalled = 0,
  kNoOwnProc = 10,
  kNoFirst,
  kNoLastPid,
  kNotReused,
  kSignalled,
};

pid_t startPausing() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

// Runs as pid 1 of the new namespace.
Outcome stage() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", 0, nullptr) != 0) {
    return kNoOwnProc;
  }
  const pid_t first = startPausing();
  if (first < 0) return kNoFirst;
  const BackgroundProcess recorded(first);
  // Start times count in clock ticks: the next process starts in a later one,
  // as a pid given again after the whole range went round always does.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << first - 1 << std::flush;
    if (!last) return kNoLastPid;
  }
  const pid_t second = startPausing();
  Outcome outcome = kNotSignalled;
  if (second != first) {
    outcome = kNotReused;
  } else if (recorded.sendSignal(SIGTERM)) {
    outcome = kSignalled;
  }
  if (second > 0) {
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
  }
  return outcome;
}

TEST(BackgroundProcessReuseTest, ThePidOfAnEndedProcessGivenToAnotherIsNotSignalled) {
  KRV_REQUIRE_PRIVILEGES();
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(100);
    const pid_t init = ::fork();
    if (init == 0) ::_exit(stage());
    int status = 0;
    if (init < 0 || ::waitpid(init, &status, 0) != init || !WIFEXITED(status)) ::_exit(101);
    ::_exit(WEXITSTATUS(status));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  const int outcome = WEXITSTATUS(status);
  ASSERT_NE(outcome, kNotReused) << "the staging did not give the pid again";
  ASSERT_NE(outcome, kSignalled) << "the process that took the pid was signalled";
  EXPECT_EQ(outcome, kNotSignalled)
      << "a staging step failed: " << outcome
      << " (10: its own /proc, 11: fork, 12: ns_last_pid, 100: unshare, 101: the namespace's first process)";
}

}  // namespace background_process_reuse_test
