#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/session/logind_console_user_source.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using krv::platform::ConsoleUserWatch;
using krv::platform::LogindConsoleUserSource;
using krv::testing::ManualDispatch;
using krv::testing::TempDir;
using krv::testing::writeTextFile;

std::string graphicalSession(uint32_t uid, const char* seat = "seat0") {
  return "UID=" + std::to_string(uid) + "\nACTIVE=1\nSTATE=active\nTYPE=wayland\nSEAT=" + seat + "\n";
}

// Writes a record the way logind does: a hidden temporary file renamed into place.
void writeRecord(const std::string& folder, const std::string& id, const std::string& text) {
  const std::string temp = folder + "/.#" + id + "XXXX";
  writeTextFile(temp, text);
  ASSERT_EQ(std::rename(temp.c_str(), (folder + "/" + id).c_str()), 0);
}

TEST(LogindConsoleUserSourceTest, ConsoleUsersAreTheUsersOfGraphicalForegroundSessions) {
  TempDir root;
  const std::string sessions = root.file("sessions");
  writeRecord(sessions, "1", graphicalSession(1000));
  writeRecord(sessions, "7", graphicalSession(1000, "seat1"));  // the same user on a second seat
  writeRecord(sessions, "2", "UID=1001\nACTIVE=1\nSTATE=active\nTYPE=tty\nSEAT=seat0\n");
  writeRecord(sessions, "c3", graphicalSession(999));  // a system user's session still counts here
  writeTextFile(sessions + "/.#4abcd", graphicalSession(1004));  // logind's unfinished write
  ASSERT_EQ(::mkdir((sessions + "/5").c_str(), 0700), 0);
  LogindConsoleUserSource source(root.path());
  EXPECT_EQ(source.consoleUsers(), (std::vector<uint32_t>{999, 1000}));
}

TEST(LogindConsoleUserSourceTest, AMachineWithoutLogindHasNoConsoleUserAndNothingToWatch) {
  TempDir dir;
  ManualDispatch dispatch;
  LogindConsoleUserSource source(dir.file("no-logind"));
  EXPECT_TRUE(source.consoleUsers().empty());
  std::unique_ptr<ConsoleUserWatch> watch;
  EXPECT_EQ(source.watch(dispatch.dispatcher().mainQueue(), [] {}, &watch), kStatusNotFound);
  EXPECT_EQ(watch, nullptr);
}

TEST(LogindConsoleUserSourceTest, MinimumUserIdComesFromLoginDefs) {
  TempDir dir;
  writeTextFile(dir.file("login.defs"), "UID_MIN 1500\nUID_MAX 60000\n");
  EXPECT_EQ(LogindConsoleUserSource(dir.path(), dir.file("login.defs")).minimumUserId(), 1500u);
  EXPECT_EQ(LogindConsoleUserSource(dir.path(), dir.file("missing.defs")).minimumUserId(),
            krv::platform::kDefaultMinimumUserId);
}

TEST(LogindConsoleUserSourceTest, AccountNamesComeFromTheUserDatabase) {
  LogindConsoleUserSource source;
  EXPECT_EQ(source.accountName(0), "root");
  EXPECT_EQ(source.accountName(3999999999u), std::nullopt);
}

class LogindWatchTest : public ::testing::Test {
 protected:
  // The handler counts its runs and reads the console users, as the watcher does.
  std::unique_ptr<ConsoleUserWatch> watch() {
    std::unique_ptr<ConsoleUserWatch> w;
    EXPECT_EQ(source_.watch(
                  dispatch_.dispatcher().mainQueue(),
                  [this] {
                    ++runs_;
                    seen_ = source_.consoleUsers();
                  },
                  &w),
              kStatusSuccess);
    return w;
  }
  bool runsReach(int n) {
    return dispatch_.pumpUntil([&] { return runs_ >= n; });
  }
  bool sees(const std::vector<uint32_t>& users) {
    return dispatch_.pumpUntil([&] { return seen_ == users; });
  }

  TempDir root_;
  const std::string sessions_ = root_.file("sessions");
  LogindConsoleUserSource source_{root_.path()};
  ManualDispatch dispatch_;
  int runs_ = 0;  // the handlers run on this thread, inside pump
  std::vector<uint32_t> seen_;
};

TEST_F(LogindWatchTest, WrittenAndRemovedRecordsQueueTheHandlerOnTheQueue) {
  ASSERT_TRUE(std::filesystem::create_directories(sessions_));
  auto w = watch();
  ASSERT_TRUE(w);
  writeRecord(sessions_, "3", graphicalSession(1000));
  EXPECT_TRUE(sees({1000}));
  ASSERT_TRUE(std::filesystem::remove(sessions_ + "/3"));
  EXPECT_TRUE(sees({}));
}

TEST_F(LogindWatchTest, FoldersThatLogindCreatesLaterAreWatched) {
  auto w = watch();
  ASSERT_TRUE(w);
  ASSERT_TRUE(std::filesystem::create_directories(sessions_));
  ASSERT_TRUE(runsReach(1));
  // Only a watch of the new folder hears of this record.
  writeRecord(sessions_, "9", graphicalSession(1009));
  EXPECT_TRUE(sees({1009}));
}

}  // namespace
