// The application log: its line format, the facade's levels, the roll that
// keeps one file, clearing, and the names that belong to the log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "app/log/event_log.h"
#include "app/log/log_file_logger.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/virtual_clock.h"

namespace app_log_test {

using krv::app::KRVEventLog;
using krv::app::KRVLogFileManager;
using krv::app::KRVLogFormatter;
using krv::app::KRVLogMessage;

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Local time is UTC for the test's lines.
class AppLogTest : public ::testing::Test {
 protected:
  AppLogTest() {
    const char* tz = ::getenv("TZ");
    if (tz != nullptr) savedTz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~AppLogTest() override {
    if (savedTz_) {
      ::setenv("TZ", savedTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::string folder() const { return dir_.file("AppLog"); }

  std::optional<std::string> savedTz_;
  krv::testing::TempDir dir_;
};

TEST_F(AppLogTest, LineFormatAndLevelNames) {
  // 2025-02-01 23:05:09.007 UTC.
  const int64_t when = 1738451109ll * 1'000'000'000 + 7'000'000;
  KRVLogFormatter formatter("Client UI");
  EXPECT_EQ(formatter.formatLogMessage(KRVLogMessage{4, when, "50% done"}),
            "Info\t02/01/2025\t23:05:09:007\tClient UI\t50% done\r\n");
  const std::pair<uint32_t, const char*> levels[] = {{1, "Error"}, {2, "Warn"}, {4, "Info"}, {8, "Debug"},
                                                     {0, "Verbose"}, {16, "Verbose"}, {3, "Verbose"}};
  for (const auto& [flag, name] : levels) EXPECT_STREQ(KRVLogFormatter::levelName(flag), name) << flag;
}

TEST_F(AppLogTest, TheFacadeWritesItsLevelsThroughTheFileUnderTheProcessClock) {
  krv::testing::VirtualClock clock(1'000'000'000'000ull, 1738451109ll * 1'000'000'000 + 7'000'000);
  krv::testing::VirtualClock::Scope scope(clock);
  KRVEventLog log(KRVLogFileManager::makeWithLogger(folder()));
  log.debug("hidden while debug logging is off");
  log.info("50% done");
  log.warning("careful %@ %d");
  log.setDebugLoggingEnabled(true);
  log.debug("now shown");
  log.error("failed");
  // error: returns once its line is on disk: no flush before the read.
  EXPECT_EQ(readFile(folder() + "/appLog.txt"),
            "Info\t02/01/2025\t23:05:09:007\tClient UI\t50% done\r\n"
            "Warn\t02/01/2025\t23:05:09:007\tClient UI\tcareful %@ %d\r\n"
            "Debug\t02/01/2025\t23:05:09:007\tClient UI\tnow shown\r\n"
            "Error\t02/01/2025\t23:05:09:007\tClient UI\tfailed\r\n");
  EXPECT_EQ(krv::testing::fileMode(folder()), 0700);
  EXPECT_EQ(krv::testing::fileMode(folder() + "/appLog.txt"), 0600);
  EXPECT_EQ(log.appLogFiles(), std::vector<std::string>{folder() + "/appLog.txt"});
}

TEST_F(AppLogTest, TheFileRollsAtItsLimitAndOneFileIsKept) {
  KRVEventLog log(KRVLogFileManager::makeWithLogger(folder()));
  const std::string text(1000, 'x');
  for (int i = 0; i < 300; ++i) log.info(text + std::to_string(i));  // past 262144 bytes once
  log.flush();
  EXPECT_EQ(namesIn(folder()), std::vector<std::string>{"appLog.txt"});
  const std::string kept = readFile(folder() + "/appLog.txt");
  EXPECT_LT(kept.size(), krv::app::kKRVLogMaximumFileSize);
  EXPECT_NE(kept.find(text + "299\r\n"), std::string::npos) << "the newest lines are in the new file";
  EXPECT_EQ(kept.find(text + "0\r\n"), std::string::npos) << "the rolled file is gone";
}

TEST_F(AppLogTest, ClearingLeavesOnlyItsOwnLine) {
  KRVEventLog log(KRVLogFileManager::makeWithLogger(folder()));
  log.info("before");
  log.error("before too");
  log.clearAppLog();
  EXPECT_EQ(namesIn(folder()), std::vector<std::string>{"appLog.txt"});
  const std::string text = readFile(folder() + "/appLog.txt");
  EXPECT_TRUE(text.starts_with("Info\t")) << text;
  EXPECT_TRUE(text.ends_with("\tClient UI\tEvent log cleared\r\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(AppLogTest, NamesThatBelongToTheLog) {
  const std::pair<const char*, bool> names[] = {
      {"appLog 2.txt", true}, {"appLog.txt", true}, {"appLog 2025-02-01 23-05-09.txt", true},
      {"appLog.log", false},  {"AppLog.txt", false}, {"", false}, {"myappLog.txt", false}};
  for (const auto& [name, belongs] : names) EXPECT_EQ(KRVLogFileManager::isLogFile(name), belongs) << name;
  // Other files of the folder are not the log's.
  krv::testing::writeTextFile(folder() + "/appLog 2.txt", "old\r\n");
  krv::testing::writeTextFile(folder() + "/notes.txt", "mine\r\n");
  KRVLogFileManager manager(folder());
  EXPECT_EQ(manager.unsortedLogFilePaths(), std::vector<std::string>{folder() + "/appLog 2.txt"});
}

TEST_F(AppLogTest, WithoutAManagerNothingIsListedOrWritten) {
  KRVEventLog log(nullptr);
  log.error("goes nowhere");
  log.clearAppLog();
  EXPECT_TRUE(log.appLogFiles().empty());
}

TEST_F(AppLogTest, TheApplicationsFolderIsInItsDataFolder) {
  const char* saved = ::getenv("XDG_DATA_HOME");
  const std::string previous = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", dir_.file("data").c_str(), 1);
  const auto manager = KRVLogFileManager::krLogFileManager();
  if (saved) {
    ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  EXPECT_EQ(manager->logsDirectory(), dir_.file("data") + "/com.korvalis.TessaruOSX/AppLog");
  EXPECT_EQ(krv::testing::fileMode(manager->logsDirectory()), 0700);
  EXPECT_EQ(manager->maximumNumberOfLogFiles(), 1u);
}

// The process's log is never destroyed and its writer thread never joined: a
// program that logs and then exits must still find every line on disk.
TEST_F(AppLogTest, TheProcesssLogWritesOutWhatIsQueuedWhenTheProcessExits) {
  constexpr int kLines = 200000;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    ::setenv("XDG_DATA_HOME", dir_.file("data").c_str(), 1);
    auto& log = KRVEventLog::instance();
    for (int i = 0; i < kLines; ++i) log.info("line " + std::to_string(i));
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string text = readFile(dir_.file("data") + "/com.korvalis.TessaruOSX/AppLog/appLog.txt");
  // The file rolls at its limit, so the newest file holds the tail.
  EXPECT_TRUE(text.ends_with("\tline " + std::to_string(kLines - 1) + "\r\n")) << text.size();
}

// Work on the writer thread that waits for the log (a roll's completion, or
// exit() called there) cannot wait for itself: it goes on at once.
TEST_F(AppLogTest, AWaitOnTheWriterThreadDoesNotWaitForItself) {
  const auto manager = KRVLogFileManager::makeWithLogger(folder());
  const auto logger = manager->fileLogger();
  std::promise<void> completed;
  logger->logMessage(KRVLogMessage{4, 0, "before the roll"});
  logger->rollLogFile([&] {
    logger->flush();
    logger->logMessageAndWait(KRVLogMessage{4, 0, "from the roll's completion"});
    completed.set_value();
  });
  if (completed.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // The writer is stuck in its own wait: joining it would hang the program.
    new std::shared_ptr<krv::app::KRVLogFileLogger>(logger);
    FAIL() << "the roll's completion never ended";
  }
  logger->flush();
  EXPECT_NE(readFile(folder() + "/appLog.txt").find("from the roll's completion"), std::string::npos);
}

}  // namespace app_log_test
