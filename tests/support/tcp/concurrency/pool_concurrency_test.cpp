// Eight threads lending and handing back on one pool, with cleanups and
// invalidated hand-backs among them: an idle connection is never lent to
// two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "support/tcp/tcp_connection_pool.h"
#include "tests/fixtures/race_rounds.h"
#include "tests/fixtures/scripted_tcp_connection.h"

namespace krv::support {
namespace {

TEST(PoolConcurrencyTest, AnIdleConnectionIsNeverSharedByTwoThreads) {
  testing::ScriptedConnections connections;
  auto pool = TcpConnectionPool::create(KRVURLSessionConfiguration(false, true));
  std::mutex holdersLock;
  std::map<PooledTCPConnection*, std::unique_ptr<std::atomic<int>>> holders;
  auto holderOf = [&](PooledTCPConnection* c) -> std::atomic<int>& {
    std::lock_guard g(holdersLock);
    auto& slot = holders[c];
    if (!slot) slot = std::make_unique<std::atomic<int>>(0);
    return *slot;
  };
  std::atomic<int> shared{0};
  std::atomic<bool> stop{false};
  std::thread cleaner([&] {
    while (!stop.load()) pool->cleanup();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto c = pool->getConnection("host.test", 80, (i + t) % 4 == 0);
        std::atomic<int>& holder = holderOf(c.get());
        if (holder.fetch_add(1) != 0) shared.fetch_add(1);
        testing::spinBriefly();  // held a moment, for another lender to meet
        holder.fetch_sub(1);
        if (i % 97 == 0) c->setInvalidate(true);
        pool->returnConnection(c);
      }
    });
  }
  for (auto& t : threads) t.join();
  stop.store(true);
  cleaner.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_LE(pool->pooled().size(), TcpConnectionPool::MAX_POOLED);
}

}  // namespace
}  // namespace krv::support
