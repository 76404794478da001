// A program that ends while other threads still read the process clock (a
// connection's handler logging a late failure, a timer thread): the system
// clock lives to the process's end, so the exit neither calls a destroyed
// clock's methods nor lets the sanitizers report it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/clock.h"

namespace krv {
namespace {

[[noreturn]] void exitWhileThreadsReadTheClock() {
  alarm(30);  // a child stuck in a crashed exit ends by the signal, failing the round
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) {
    std::thread([&started] {
      started.fetch_add(1);
      std::atomic<int64_t> sink{0};
      for (;;) sink.store(processClock().wallNs() + static_cast<int64_t>(systemClock().monotonicNs()));
    }).detach();
  }
  while (started.load() < 4) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::exit(0);
}

TEST(SystemClockTest, AProgramEndingWhileThreadsReadTheClockExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 10; ++round) {
    EXPECT_EXIT(exitWhileThreadsReadTheClock(), ::testing::ExitedWithCode(0), "") << "round " << round;
  }
}

}  // namespace
}  // namespace krv
