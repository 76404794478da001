// Many threads start record queries and address lookups at once against the
// loopback server; answered, negative and unanswered queries mix. Every
// query completes exactly once, with the status of its kind.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/sil/dns/dns_loopback_fixture.h"

namespace {

using krv::testing::DnsLoopbackTest;
using krv::testing::fakeA;

constexpr uint32_t kStatusNoSuchRecord = static_cast<uint32_t>(kStatusNotFound);
constexpr uint32_t kStatusTimedOut = static_cast<uint32_t>(kStatusTimeout);

TEST_F(DnsLoopbackTest, EveryQueryCompletesExactlyOnce) {
  server_.answer("ok.krv.test", 1, {fakeA("ok.krv.test", "192.0.2.1")});
  server_.nameError("gone.krv.test", 1);
  server_.drop("silent.krv.test", 1);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  const char* names[] = {"ok.krv.test", "gone.krv.test", "silent.krv.test"};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const uintptr_t k = static_cast<uintptr_t>(t * kPerThread + i + 1);
        const char* name = names[k % 3];
        const Status s = (k % 2) ? proxy(name, 1, k) : lookup(name, 1, k);
        EXPECT_EQ(s, kStatusSuccess);
      }
    });
  }
  for (auto& th : threads) th.join();

  // The answered and negative ones arrive by themselves; the silent ones end
  // on their timers.
  const size_t total = kThreads * kPerThread;
  size_t silent = 0;
  for (size_t k = 1; k <= total; ++k) silent += (k % 3 == 2);
  ASSERT_TRUE(results_.waitFor(total - silent)) << results_.size();
  clock_->advanceMs(sil::dns::kDnsQueryTimeoutMs + 1);
  ASSERT_TRUE(results_.waitFor(total)) << results_.size();
  drainQueue();

  const auto all = results_.all();
  ASSERT_EQ(all.size(), total);
  for (const auto& [k, r] : all) {
    EXPECT_EQ(r.completions, 1) << k;
    switch (k % 3) {
      case 0:
        EXPECT_EQ(r.status, 0u) << k;
        break;
      case 1:
        EXPECT_EQ(r.status, kStatusNoSuchRecord) << k;
        break;
      default:
        EXPECT_EQ(r.status, kStatusTimedOut) << k;
        break;
    }
  }
  EXPECT_EQ(pending(), 0u);
}

}  // namespace
