// Runs the extension daemon as a process: it registers the engine's
// components and ends with exit status 0 on SIGTERM or SIGINT; its start-up
// reaches the event log, whose files krv-evtdump turns into text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "cmd/krv-extensiond/engine_components.h"
#include "tests/cmd/krv-extensiond/daemon_process.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using krv::daemon_process::Daemon;

class DaemonTest : public ::testing::TestWithParam<int> {};

// Every component of the start order.
const std::string kRegisteredCount = std::to_string(std::size(krv::daemon::kEngineStartOrder));

// The components are registered at start-up but only a tunnel start brings
// them up; a daemon that never started a tunnel ends without stopping any.
TEST_P(DaemonTest, RegistersComponentsAndStopsCleanlyOnSignal) {
  Daemon d;
  ASSERT_GT(d.pid(), 0);
  ASSERT_TRUE(d.waitFor("running, " + kRegisteredCount + " components registered;")) << d.output();
  EXPECT_EQ(d.output().find("is not part of this daemon"), std::string::npos) << d.output();
  const int status = d.stop(GetParam());
  ASSERT_TRUE(WIFEXITED(status)) << d.output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << d.output();
  EXPECT_NE(d.output().find("krv-extensiond: stopped"), std::string::npos) << d.output();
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
  const std::vector<std::string> expectedLines = {
      "\tEvent Log\tEvent Logging started", "\tExtension Services\tExtension daemon starting",
      "Extension daemon running with " + kRegisteredCount + " components", "Extension daemon stopping on signal 15"};
  for (const std::string& expected : expectedLines) {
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
