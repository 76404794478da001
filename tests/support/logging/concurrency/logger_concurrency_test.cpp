// The service logger's blocks are installed and removed while other threads
// log: every call sees a whole block or none, never a torn one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/logging/logger.h"

namespace krv::support {
namespace {

TEST(LoggerConcurrencyTest, BlocksChangeWhileThreadsLog) {
  std::atomic<int> delivered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&] {
      while (!stop) {
        Logger::error(ErrorMessage::EV_DIAGS_CANCEL, 1, "x");
        Logger::debug("text");
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    Logger::setLogWithIdBlock([&](int32_t, int32_t number, const std::vector<std::string>& args) {
      if (number == 44000 && args.size() == 2) ++delivered;
    });
    Logger::setLoggingBlock([&](int32_t, const std::string& text) {
      if (text == "text") ++delivered;
    });
    std::this_thread::yield();
    Logger::setLogWithIdBlock(nullptr);
    Logger::setLoggingBlock(nullptr);
  }
  stop = true;
  for (auto& thread : loggers) thread.join();

  // With the blocks gone nothing is delivered; a block installed again is.
  const int before = delivered.load();
  Logger::error(ErrorMessage::EV_DIAGS_CANCEL, 1, "x");
  EXPECT_EQ(delivered.load(), before);
  std::vector<std::string> seen;
  Logger::setLogWithIdBlock([&](int32_t, int32_t, const std::vector<std::string>& args) { seen = args; });
  Logger::error(ErrorMessage::EV_DIAGS_CANCEL, 1, "x");
  Logger::setLogWithIdBlock(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "x"}));
}

}  // namespace
}  // namespace krv::support
