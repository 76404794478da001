// Runs the extension daemon as a process: it starts the registered
// components, reports them, and stops them in reverse order with exit status
// 0 on SIGTERM or SIGINT; its start-up reaches the event log, whose files
// krv-evtdump turns into text.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

// The daemon keeps its settings and log folder under a private app-group root.
class Daemon {
 public:
  Daemon() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("KRV_APP_GROUP_ROOT", root_.path().c_str(), 1);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl(KRV_EXTENSIOND_PATH, KRV_EXTENSIOND_PATH, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Daemon() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads output until `text` appears or the daemon closes its output.
  bool waitFor(const std::string& text) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  int stop(int sig) {
    kill(pid_, sig);
    waitFor("\n<end>");  // drain the output until the daemon closes it
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }
  std::string logFolder() const { return root_.path() + "/Q8RT2ZK5MV.group.com.korvalis.Tessaru/Container/LogCache"; }

 private:
  krv::testing::TempDir root_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string output_;
};

class DaemonTest : public ::testing::TestWithParam<int> {};

TEST_P(DaemonTest, StartsComponentsAndStopsCleanlyOnSignal) {
  Daemon d;
  ASSERT_GT(d.pid(), 0);
  ASSERT_TRUE(d.waitFor("running")) << d.output();
  EXPECT_NE(d.output().find("started Timer (.tmr)"), std::string::npos) << d.output();
  EXPECT_NE(d.output().find("started TOSS (toss)"), std::string::npos) << d.output();
  const int status = d.stop(GetParam());
  ASSERT_TRUE(WIFEXITED(status)) << d.output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << d.output();
  const std::string& out = d.output();
  const size_t toss = out.find("stopped TOSS");
  const size_t timer = out.find("stopped Timer");
  ASSERT_NE(toss, std::string::npos) << out;
  ASSERT_NE(timer, std::string::npos) << out;
  EXPECT_LT(toss, timer) << "components stop in reverse order";
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonTest, ::testing::Values(SIGTERM, SIGINT));

// Output and exit status of a command.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {out, -1};
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {out, pclose(p)};
}

TEST(DaemonLog, StartUpIsLoggedAndTheLogConvertsToText) {
  Daemon d;
  ASSERT_GT(d.pid(), 0);
  ASSERT_TRUE(d.waitFor("running")) << d.output();
  EXPECT_NE(d.output().find("event log in " + d.logFolder()), std::string::npos) << d.output();
  ASSERT_EQ(WEXITSTATUS(d.stop(SIGTERM)), 0) << d.output();

  const auto [text, status] = run(std::string(KRV_EVTDUMP_PATH) + " " + d.logFolder());
  EXPECT_EQ(status, 0) << text;
  for (const char* expected : {"\tEvent Log\tEvent Logging started", "\tExtension Services\tExtension daemon starting",
                               "Component Timer (.tmr) started", "Component TOSS (toss) started",
                               "Extension daemon stopping on signal 15", "Component Timer (.tmr) stopped"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
  }
  EXPECT_EQ(text.find("Could not format"), std::string::npos) << text;

  const auto [usage, usageStatus] = run(std::string(KRV_EVTDUMP_PATH) + " 2>&1");
  EXPECT_EQ(WEXITSTATUS(usageStatus), 2) << usage;
  krv::testing::TempDir damaged;
  krv::testing::writeTextFile(damaged.file("evt0000000000000000.bin"), "not a record");
  const auto [none, damagedStatus] = run(std::string(KRV_EVTDUMP_PATH) + " " + damaged.path() + " 2>/dev/null");
  EXPECT_EQ(WEXITSTATUS(damagedStatus), 1);
}

}  // namespace
