// Breaks from several threads and instances at once: callbacks of two breaks
// never run at the same time, and registrations may change meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/fixtures/race_rounds.h"
#include "util/diag/debug_break.h"

namespace {

using krvco::debugbreak::DebugBreakHandler;

std::atomic<int> g_active{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_calls{0};

// Stays inside a while so that a second break on another core would meet
// it (twelve thousand breaks: a yield here took minutes on a busy machine).
int32_t exclusive(uintptr_t, const char*) {
  if (g_active.fetch_add(1) != 0) g_overlaps.fetch_add(1);
  g_calls.fetch_add(1);
  krv::testing::spinBriefly();
  g_active.fetch_sub(1);
  return 2;
}

int32_t raise(DebugBreakHandler& h) {
  va_list ap{};
  return h.debugBreak(nullptr, "file", "function", 1, ap);
}

TEST(DebugBreakConcurrency, BreaksAreExclusiveAcrossThreadsAndInstances) {
  auto a = DebugBreakHandler::create();
  auto b = DebugBreakHandler::create();
  a->addHandler(exclusive, 1);
  b->addHandler(exclusive, 1);
  // The registrations change while the breaks run, a bounded number of
  // times: a break that waits for the registrations' lock while the churn
  // takes it again and again gets it once the churn is over (a churn that ran
  // until every break had ended could starve one of them for good on a busy
  // machine, and the case never ended).
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (uintptr_t i = 2; i < 20000 && !stop.load(); ++i) {
      a->addHandler(exclusive, i % 16);
      a->removeHandler(exclusive, (i + 8) % 16);
    }
  });
  std::vector<std::thread> breakers;
  for (int t = 0; t < 6; ++t) {
    breakers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        raise(t % 2 ? *a : *b);  // 1 when another break is being handled
      }
    });
  }
  for (auto& t : breakers) t.join();
  stop = true;
  churn.join();
  EXPECT_EQ(g_overlaps.load(), 0);
  EXPECT_GT(g_calls.load(), 0);
}

}  // namespace
