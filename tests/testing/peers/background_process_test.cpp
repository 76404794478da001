// A program that went into the background is signalled only while its pid
// still names the process recorded: never once it has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/fixtures/background_process.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/temp_dir.h"

namespace background_process_test {

using krv::testing::BackgroundProcess;
using krv::testing::processStartTime;

// A child that renames itself to `name` on the first byte of its pipe and
// then waits for a signal; its pid, the pipe's write end in *control.
pid_t startChild(const char* name, int* control) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    char byte = 0;
    if (::read(fds[0], &byte, 1) == 1) ::prctl(PR_SET_NAME, name);
    for (;;) ::pause();
  }
  ::close(fds[0]);
  *control = fds[1];
  return pid;
}

TEST(BackgroundProcessTest, ASignalReachesTheRecordedProcessOnlyWhileItRuns) {
  krv::testing::TempDir dir;
  int control = -1;
  const pid_t child = startChild("unused", &control);
  ASSERT_GT(child, 0);
  std::ofstream(dir.file("child.pid")) << child << "\n";
  const BackgroundProcess recorded = BackgroundProcess::fromPidFile(dir.file("child.pid"));
  EXPECT_EQ(recorded.pid(), child);

  EXPECT_TRUE(recorded.sendSignal(SIGTERM));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  ::close(control);

  // Ended: its pid is free, or another process's.
  EXPECT_FALSE(recorded.sendSignal(SIGTERM));
  EXPECT_FALSE(BackgroundProcess(child).sendSignal(SIGTERM)) << "recorded after its end";
  EXPECT_FALSE(BackgroundProcess::fromPidFile(dir.file("none.pid")).sendSignal(SIGTERM));
}

// The start time follows the command in /proc/<pid>/stat, which may itself
// hold spaces, digits and parentheses.
TEST(BackgroundProcessTest, TheStartTimeIsFoundPastACommandOfSpacesAndParentheses) {
  int control = -1;
  const pid_t child = startChild("a) 1 2 (3", &control);
  ASSERT_GT(child, 0);
  const unsigned long long started = processStartTime(child);
  EXPECT_NE(started, 0u);
  ASSERT_EQ(::write(control, "r", 1), 1);
  const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  std::string name;
  while (name != "a) 1 2 (3" && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::getline(comm, name);
  }
  EXPECT_EQ(name, "a) 1 2 (3");
  EXPECT_EQ(processStartTime(child), started);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(control);
}

}  // namespace background_process_test
