#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "auth/console_user_events.h"
#include "auth/console_user_monitor.h"
#include "platform/session/logind_console_user_source.h"
#include "platform/session/memory_console_user_source.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_auth_engine.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/temp_dir.h"
#include "config/config_store.h"

namespace {

using krv::platform::MemoryConsoleUserSource;
using krv::platform::ProcessRecord;
using Calls = std::vector<std::string>;

class ConsoleUserMonitorTest : public ::testing::Test {
 protected:
  ConsoleUserMonitorTest() { krv::platform::setConsoleUserSource(&source_); }
  ~ConsoleUserMonitorTest() override {
    consoleUserMonitorStop();
    krv::platform::setConsoleUserSource(nullptr);
  }

  void setDesktopProgram(const std::string& path) {
    ASSERT_EQ(krv::configSetUtf8String(path.data(), static_cast<uint32_t>(path.size()),
                                       krv::auth::kDesktopSessionProgramSetting, nullptr, krv::ConfigScope::Global),
              kStatusSuccess);
  }

  krv::testing::ConfigTestEnv config_;
  krv::testing::ManualDispatch dispatch_;
  MemoryConsoleUserSource source_;
  krv::testing::FakeAuthEngine engine_;
};

TEST_F(ConsoleUserMonitorTest, ReportsLoginsAndLogoutsOfGraphicalUsersToTheEngine) {
  enum class Op { StartFirst, StartSecond, Change, EngineDropsEntity, Stop };
  struct Step {
    const char* what;
    Op op;
    std::vector<uint32_t> users;  // the console users from this step on (Change, Start); the key (drop)
    Calls calls;                  // what the engine hears in this step
    int callbacks[2];             // runs of the first and the second callback so far
    size_t openWatches;
    size_t watchesOpened;
  };
  source_.setAccountName(1000, "alice");
  source_.setAccountName(1003, "carol");
  source_.setAccountName(998, "sys");
  const Step steps[] = {
      {"start reports every graphical user ascending, without calling back", Op::StartFirst, {1002, 999, 1000},
       {"desktop 1000 alice", "tray 1000", "desktop 1002 1002", "tray 1002"}, {0, 0}, 1, 1},
      {"a change reports the logins, then the logouts, each ascending, then calls back", Op::Change,
       {1003, 1001, 500},
       {"desktop 1001 1001", "tray 1001", "desktop 1003 carol", "tray 1003", "logged-off 0",
        "entity-event 1002 0 1000", "logged-off 1", "entity-event 1002 1 1002"},
       {1, 0}, 1, 1},
      {"the engine drops the entity of 1001", Op::EngineDropsEntity, {1001}, {}, {1, 0}, 1, 1},
      {"a logout of a user without an entity reports nothing", Op::Change, {1003}, {}, {2, 0}, 1, 1},
      {"users below the minimum never count, the callback still runs", Op::Change, {1003, 998, 0}, {}, {3, 0}, 1,
       1},
      {"a second start reports everyone again and keeps its one watch", Op::StartSecond, {1003, 1004},
       {"desktop 1003 carol", "tray 1003", "desktop 1004 1004", "tray 1004"}, {3, 0}, 1, 1},
      {"the next change calls the second callback only", Op::Change, {1004},
       {"logged-off 3", "entity-event 1002 3 1003"}, {3, 1}, 1, 1},
      {"stop ends the watch", Op::Stop, {}, {}, {3, 1}, 0, 1},
      {"after stop a change reaches nobody", Op::Change, {1005}, {}, {3, 1}, 0, 1},
      {"a start after stop reports only the users it finds: the forgotten 1004 gets no logout", Op::StartFirst, {1005},
       {"desktop 1005 1005", "tray 1005"}, {3, 1}, 1, 2},
  };
  int callbacks[2] = {0, 0};
  for (const Step& step : steps) {
    switch (step.op) {
      case Op::StartFirst:
      case Op::StartSecond:
        // The change notification this causes merges into the next step's run.
        source_.setConsoleUsers(step.users);
        consoleUserMonitorStart([&callbacks, i = step.op == Op::StartFirst ? 0 : 1] { ++callbacks[i]; });
        break;
      case Op::Change:
        source_.setConsoleUsers(step.users);
        dispatch_.pump();
        break;
      case Op::EngineDropsEntity:
        engine_.dropEntity(step.users.at(0));
        break;
      case Op::Stop:
        consoleUserMonitorStop();
        dispatch_.pump();
        break;
    }
    EXPECT_EQ(engine_.takeCalls(), step.calls) << step.what;
    EXPECT_EQ(callbacks[0], step.callbacks[0]) << step.what;
    EXPECT_EQ(callbacks[1], step.callbacks[1]) << step.what;
    EXPECT_EQ(source_.openWatches(), step.openWatches) << step.what;
    EXPECT_EQ(source_.watchesOpened(), step.watchesOpened) << step.what;
  }
}

TEST_F(ConsoleUserMonitorTest, LoginEventsNameTheUserAndLogoutEventsOnlyUsersWithAnEntity) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::auth::kConsoleUserEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(krv::auth::kConsoleUserEvents));
  krv::testing::EventCapture events;
  source_.setAccountName(1000, "alice");
  source_.setConsoleUsers({1000, 4000});
  consoleUserMonitorStart({});
  EXPECT_TRUE(events.reported(krv::auth::EV_SSI_USER_LOGON, 1000u, "alice")) << events.dump();
  EXPECT_TRUE(events.reported(krv::auth::EV_SSI_USER_LOGON, 4000u, "4000")) << events.dump();
  EXPECT_EQ(events.count(krv::auth::EV_SSI_USER_LOGON), 2u);
  ASSERT_EQ(events.withId(krv::auth::EV_SSI_USER_LOGON.id).at(0).level, kEvtLevelInfo);

  engine_.dropEntity(4000);
  source_.setConsoleUsers({});
  dispatch_.pump();
  EXPECT_TRUE(events.reported(krv::auth::EV_SSI_USER_LOGOFF, 1000u)) << events.dump();
  EXPECT_EQ(events.count(krv::auth::EV_SSI_USER_LOGOFF), 1u);
}

TEST_F(ConsoleUserMonitorTest, UsersOfTheConfiguredDesktopProgramAreGraphicalUsers) {
  // This test program is the desktop program; its user is made a human user.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const uint32_t me = ::geteuid();
  source_.setMinimumUserId(me);
  source_.setAccountName(me, "me");

  setDesktopProgram("relative/" + std::filesystem::path(self).filename().string());
  consoleUserMonitorStart({});
  EXPECT_EQ(engine_.takeCalls(), Calls{}) << "a program that is not an absolute path counts nobody";

  setDesktopProgram(self);
  source_.signalChange();
  dispatch_.pump();
  EXPECT_EQ(engine_.takeCalls(), (Calls{"desktop " + std::to_string(me) + " me", "tray " + std::to_string(me)}));
}

TEST(GraphicalUsersTest, DesktopProgramProcessesAndConsoleUsersAtOrAboveTheMinimum) {
  const std::vector<ProcessRecord> processes = {
      {10, 1000, "gnome-shell"},      // the program
      {11, 1001, "gnome-shell"},      // the program, replaced on disk by an upgrade since it started
      {12, 500, "gnome-shell"},       // a system user's
      {13, 1002, "gnome-shell"},      // another program of the same name
      {14, 1003, "bash"},             // the program under another command name
      {15, 1004, "gnome-shell"},      // its executable cannot be read
      {16, 1005, "gnome-shell"},      // the start of the program's path only
      {17, 1006, "gnome-shell"},      // a path that merely ends like a replaced program
      {20, 1010, "a-very-long-des"},  // the kernel keeps 15 bytes of the name
  };
  const auto executable = [](int32_t pid) -> std::optional<std::string> {
    switch (pid) {
      case 10: return "/usr/bin/gnome-shell";
      case 11: return "/usr/bin/gnome-shell (deleted)";
      case 12: return "/usr/bin/gnome-shell";
      case 13: return "/home/u/gnome-shell";
      case 14: return "/usr/bin/gnome-shell";
      case 16: return "/usr/bin/gnome";
      case 17: return "/usr/bin/gnome-shellx(deleted)";
      case 20: return "/opt/desk/a-very-long-desktop-shell";
      default: return std::nullopt;
    }
  };
  const std::vector<uint32_t> console = {1000, 1020, 999};
  const struct {
    const char* program;
    std::set<uint32_t> users;
  } cases[] = {
      {"/usr/bin/gnome-shell", {1000, 1001, 1020}},
      {"/opt/desk/a-very-long-desktop-shell", {1000, 1010, 1020}},
      {"", {1000, 1020}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(krv::auth::graphicalUsers(processes, executable, console, c.program, 1000), c.users) << c.program;
  }
}

TEST_F(ConsoleUserMonitorTest, AMachineWithoutLogindStartsAndReportsNothing) {
  krv::testing::TempDir dir;
  krv::platform::LogindConsoleUserSource noLogind(dir.file("run-systemd"), dir.file("login.defs"));
  krv::platform::setConsoleUserSource(&noLogind);
  consoleUserMonitorStart({});
  consoleUserMonitorStart({});
  dispatch_.pump();
  EXPECT_EQ(engine_.calls(), Calls{});
  consoleUserMonitorStop();
}

TEST_F(ConsoleUserMonitorTest, WithoutADispatcherTheUsersPresentAtStartAreStillReported) {
  krv::dispatch::setProcessDispatcher(nullptr);
  source_.setConsoleUsers({1000});
  consoleUserMonitorStart({});
  krv::dispatch::setProcessDispatcher(&dispatch_.dispatcher());
  EXPECT_EQ(engine_.takeCalls(), (Calls{"desktop 1000 1000", "tray 1000"}));
  EXPECT_EQ(source_.openWatches(), 0u);
  // The next start finds the dispatcher and opens the watch.
  consoleUserMonitorStart({});
  EXPECT_EQ(source_.openWatches(), 1u);
}

TEST_F(ConsoleUserMonitorTest, TheCallbackMayStopTheWatcher) {
  int runs = 0;
  consoleUserMonitorStart([&] {
    ++runs;
    consoleUserMonitorStop();
  });
  source_.setConsoleUsers({1000});
  dispatch_.pump();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(source_.openWatches(), 0u);
  source_.setConsoleUsers({});
  dispatch_.pump();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(engine_.takeCalls(), (Calls{"desktop 1000 1000", "tray 1000"}));
}

}  // namespace
