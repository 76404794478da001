// Runs the extension daemon as a process: it starts the registered
// components, reports them, and stops them in reverse order with exit status
// 0 on SIGTERM or SIGINT; its start-up reaches the event log, whose files
// krv-evtdump turns into text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/cmd/krv-extensiond/daemon_process.h"
#include "tests/support/temp_dir.h"

namespace {

using krv::daemon_process::Daemon;

class DaemonTest : public ::testing::TestWithParam<int> {};

TEST_P(DaemonTest, StartsComponentsAndStopsCleanlyOnSignal) {
  Daemon d;
  ASSERT_GT(d.pid(), 0);
  ASSERT_TRUE(d.waitFor("running")) << d.output();
  EXPECT_NE(d.output().find("started Timer (.tmr)"), std::string::npos) << d.output();
  EXPECT_NE(d.output().find("started TOSS (toss)"), std::string::npos) << d.output();
  EXPECT_NE(d.output().find("started SIL (.sil)"), std::string::npos) << d.output();
  EXPECT_NE(d.output().find("started SIL Sockets (scks)"), std::string::npos) << d.output();
  const int status = d.stop(GetParam());
  ASSERT_TRUE(WIFEXITED(status)) << d.output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << d.output();
  const std::string& out = d.output();
  const size_t toss = out.find("stopped TOSS");
  const size_t timer = out.find("stopped Timer");
  ASSERT_NE(toss, std::string::npos) << out;
  ASSERT_NE(timer, std::string::npos) << out;
  EXPECT_LT(toss, timer) << "components stop in reverse order";
  const size_t sil = out.find("stopped SIL (.sil)");
  const size_t sockets = out.find("stopped SIL Sockets (scks)");
  ASSERT_NE(sil, std::string::npos) << out;
  EXPECT_LT(sockets, sil) << out;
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
