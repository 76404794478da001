#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "auth/console_user_monitor.h"
#include "platform/session/logind_console_user_source.h"
#include "platform/session/memory_console_user_source.h"
#include "platform/sysinfo/process_table.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/fake_auth_engine.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/temp_dir.h"
#include "config/config_store.h"

namespace {

using Calls = std::vector<std::string>;
using krv::testing::TempDir;
using krv::testing::writeTextFile;

bool contains(const Calls& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// A fake logind folder: session records written and removed in it reach the
// engine through real inotify notifications and the main queue.
TEST(ConsoleUserMonitorSystemTest, SessionRecordsOfAFakeLogindFolderReachTheEngine) {
  TempDir root;
  writeTextFile(root.file("login.defs"), "UID_MIN 1000\n");
  ASSERT_TRUE(std::filesystem::create_directories(root.file("sessions")));
  krv::platform::LogindConsoleUserSource logind(root.path(), root.file("login.defs"));
  krv::platform::setConsoleUserSource(&logind);
  krv::testing::ConfigTestEnv config;
  krv::testing::ManualDispatch dispatch;
  krv::testing::FakeAuthEngine engine;
  int callbacks = 0;

  consoleUserMonitorStart([&] { ++callbacks; });
  EXPECT_EQ(engine.calls(), Calls{});

  // As logind writes it: a hidden file renamed into place.
  writeTextFile(root.file("sessions/.#4tmp"), "UID=3999999999\nUSER=nobody-here\nACTIVE=1\nSTATE=active\n"
                                              "TYPE=x11\nSEAT=seat0\n");
  ASSERT_EQ(std::rename(root.file("sessions/.#4tmp").c_str(), root.file("sessions/4").c_str()), 0);
  ASSERT_TRUE(dispatch.pumpUntil([&] { return callbacks >= 1 && contains(engine.calls(), "tray 3999999999"); }));
  EXPECT_EQ(engine.takeCalls(), (Calls{"desktop 3999999999 3999999999", "tray 3999999999"}));

  ASSERT_TRUE(std::filesystem::remove(root.file("sessions/4")));
  ASSERT_TRUE(dispatch.pumpUntil([&] { return !engine.calls().empty(); }));
  EXPECT_EQ(engine.takeCalls(), (Calls{"logged-off 0", "entity-event 1002 0 3999999999"}));

  consoleUserMonitorStop();
  krv::platform::setConsoleUserSource(nullptr);
}

// Another user's process running the configured desktop-session program
// makes that user a graphical user until the process ends. Needs root: the
// process runs as another user, whose executable only root may read.
TEST(ConsoleUserMonitorSystemTest, AnotherUsersDesktopProgramProcessLogsThemOnAndOff) {
  KRV_REQUIRE_PRIVILEGES();
  constexpr uid_t kUser = 4321;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string program = dir.file("krv-desk-shell");
  std::filesystem::copy_file("/bin/sleep", program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

  krv::testing::ConfigTestEnv config;
  ASSERT_EQ(krv::configSetUtf8String(program.data(), static_cast<uint32_t>(program.size()),
                                     krv::auth::kDesktopSessionProgramSetting, nullptr, krv::ConfigScope::Global),
            kStatusSuccess);
  krv::platform::MemoryConsoleUserSource source;
  krv::platform::setConsoleUserSource(&source);
  krv::testing::ManualDispatch dispatch;
  krv::testing::FakeAuthEngine engine;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kUser) == 0 && ::setuid(kUser) == 0) ::execl(program.c_str(), program.c_str(), "30", nullptr);
    ::_exit(127);
  }
  // Wait (briefly) until the child runs the program as its user.
  ASSERT_TRUE(dispatch.pumpUntil([&] { return krv::platform::processExecutablePath(child) == program; }));

  consoleUserMonitorStart({});
  EXPECT_EQ(engine.takeCalls(), (Calls{"desktop 4321 4321", "tray 4321"}));

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  source.signalChange();
  dispatch.pump();
  EXPECT_EQ(engine.takeCalls(), (Calls{"logged-off 0", "entity-event 1002 0 4321"}));

  consoleUserMonitorStop();
  krv::platform::setConsoleUserSource(nullptr);
}

}  // namespace
