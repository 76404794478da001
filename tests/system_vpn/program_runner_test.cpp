// The programs the platform layers run (resolvconf) start as the machine's
// own would: the given argument vector and no shell, the input on their
// standard input however large, a fixed environment, the stop signals the
// daemon blocks unblocked, and a program that hangs is killed at the limit.
#include "system_vpn/program_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/temp_dir.h"

namespace krv::netext {
namespace program_runner_test {

TEST(SpawnProgramRunner, RunsTheArgumentVectorWithTheInputAndReportsTheExitStatus) {
  SpawnProgramRunner runner;
  ProgramOutcome cat = runner.run({"/bin/cat"}, "nameserver 10.20.0.53\n");
  EXPECT_TRUE(cat.started);
  EXPECT_EQ(cat.exitCode, 0);
  EXPECT_EQ(cat.output, "nameserver 10.20.0.53\n");
  // An argument is one argument, never shell text.
  ProgramOutcome echo = runner.run({"/bin/echo", "a; exit 3", "$HOME"}, "");
  EXPECT_EQ(echo.exitCode, 0);
  EXPECT_EQ(echo.output, "a; exit 3 $HOME\n");
  EXPECT_EQ(runner.run({"/bin/false"}, "").exitCode, 1);
  EXPECT_FALSE(runner.run({"/nonexistent/resolvconf"}, "").started);
  EXPECT_FALSE(runner.run({"resolvconf", "-a"}, "").started);  // not an absolute path
}

TEST(SpawnProgramRunner, TheEnvironmentIsFixed) {
  ::setenv("KRV_RUNNER_TEST_SECRET", "x", 1);
  const ProgramOutcome env = SpawnProgramRunner().run({"/usr/bin/env"}, "");
  ::unsetenv("KRV_RUNNER_TEST_SECRET");
  EXPECT_EQ(env.output, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
}

TEST(SpawnProgramRunner, LargeInputAndOutputDoNotStallAndTheOutputIsCapped) {
  const std::string input(1 << 20, 'x');
  const ProgramOutcome cat = SpawnProgramRunner().run({"/bin/cat"}, input);
  EXPECT_EQ(cat.exitCode, 0);
  EXPECT_EQ(cat.output, std::string(16 * 1024, 'x'));
  // A program that ends without reading its input: the writer sees a closed
  // pipe, not a SIGPIPE.
  EXPECT_EQ(SpawnProgramRunner().run({"/bin/true"}, input).exitCode, 0);
}

TEST(SpawnProgramRunner, TheProgramStartsWithTheCallersBlockedSignalsUnblocked) {
  sigset_t term;
  sigset_t old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);  // as the daemon's threads run
  const ProgramOutcome self = SpawnProgramRunner().run({"/bin/sh", "-c", "kill -TERM $$; echo survived"}, "");
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_TRUE(self.started);
  EXPECT_EQ(self.exitCode, -1);  // ended by the signal
  EXPECT_EQ(self.output, "");
}

TEST(SpawnProgramRunner, AProgramThatHangsIsKilledAtTheLimit) {
  const ProgramOutcome hung = SpawnProgramRunner(std::chrono::milliseconds(200)).run({"/bin/sleep", "600"}, "");
  EXPECT_TRUE(hung.started);
  EXPECT_EQ(hung.exitCode, -1);
  EXPECT_NE(hung.output.find("killed after 200 ms"), std::string::npos);
  // Also one that closed its output and went on, with the programs it started.
  testing::TempDir folder;
  const std::string pidFile = folder.file("sleep.pid");
  const ProgramOutcome quiet =
      SpawnProgramRunner(std::chrono::milliseconds(200))
          .run({"/bin/sh", "-c", "exec >/dev/null 2>&1; sleep 600 & echo $! >" + pidFile + "; wait"}, "");
  EXPECT_EQ(quiet.exitCode, -1);
  std::ifstream pidText(pidFile);
  pid_t child = 0;
  ASSERT_TRUE(pidText >> child);
  // Killed, not just orphaned: the whole process group got the signal (a
  // killed orphan stays a zombie until the machine's init reaps it).
  EXPECT_TRUE(testing::pollUntil([&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  }));
}

}  // namespace program_runner_test
}  // namespace krv::netext
