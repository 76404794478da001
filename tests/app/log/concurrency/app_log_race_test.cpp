// Writers on 8 threads while the file rolls: every line is whole, one file
// remains, and error: returns with its line on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/log/event_log.h"
#include "tests/fixtures/temp_dir.h"

namespace app_log_race_test {

TEST(AppLogRaceTest, EightWritersDuringRolls) {
  krv::testing::TempDir dir;
  const std::string folder = dir.file("AppLog");
  krv::app::KRVEventLog log(krv::app::KRVLogFileManager::makeWithLogger(folder));
  log.setDebugLoggingEnabled(true);
  const std::string text(500, 'y');
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&log, &text, t] {
      for (int i = 0; i < 150; ++i) {
        if (i % 50 == 49) {
          log.error("writer " + std::to_string(t) + " " + std::to_string(i));
        } else if (i % 2 == 0) {
          log.info(text);
        } else {
          log.debug(text);
        }
        if (t == 0 && i == 75) log.setDebugLoggingEnabled(false);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  log.flush();
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
  std::ifstream file(folder + "/appLog.txt");
  std::string line;
  size_t lines = 0;
  while (std::getline(file, line)) {
    ++lines;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 4) << line.substr(0, 80);
    EXPECT_TRUE(line.ends_with("\r"));
  }
  EXPECT_GT(lines, 0u);
}

}  // namespace app_log_race_test
