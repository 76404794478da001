// The flow table and the bucketed table under threads: adds, finds, removals
// and purges of the same entries race, and every entry leaves once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "proxy/flow/flow_trace_events.h"
#include "proxy/flow/concurrent_hash_table.h"
#include "tests/proxy/flow/flow_test_support.h"

namespace flowrace {

using namespace flowtest;

constexpr uint32_t kKeys = 3000;
constexpr int kThreads = 8;

FlowKey raceKey(uint32_t n) {
  // 2600 TCP flows and 400 others keep both classes within their limits.
  FlowKey k = flowKey(n < 2600 ? 6 : 17, "10.0.0.1", static_cast<uint16_t>(1024 + n), "192.0.2.9", 443);
  return k;
}

// Idle whenever asked: the purge ends every flow it meets.
class AlwaysIdle : public FlowContext {
 public:
  AlwaysIdle() : FlowContext(kLocalUdpContextKind) {}
  bool isIdle(FlowEntry&) override { return true; }
  void close(FlowEntry&) override { closes.fetch_add(1); }
  std::atomic<int> closes{0};
};

// The TCP proxy's end of a flow.
void flowClosed(FlowTable& table, const std::shared_ptr<FlowEntry>& flow) {
  flow->releaseContexts();
  if (flow->markRemoved()) table.removeFlow(flow, nullptr);
}

class FlowTableRaceTest : public FlowTest {};

TEST_F(FlowTableRaceTest, EveryFlowLeavesTheTableOnceWhilePurgesRaceItsClose) {
  auto idle = std::make_shared<AlwaysIdle>();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<uint32_t>(t * 7919 + 1));
      std::shared_ptr<FlowTable> flows = table();
      for (int round = 0; round < 4000 && !stop.load(); ++round) {
        const uint32_t n = random() % kKeys;
        switch (t % 4) {
          case 0:
          case 1: {  // adders, who give their new flows an idle context
            auto flow = flows->addFlow(raceKey(n), kUnknownProcessId, 0, 0, 0);
            if (flow) flow->setContext(UndefinedProxy, flow->getContext(UndefinedProxy), idle);
            break;
          }
          case 2:  // the TCP proxy ending the flows it finds
            if (auto flow = flows->findFlow(raceKey(n))) flowClosed(*flows, flow);
            break;
          case 3:  // purges and look-ups over the same entries
            if (round % 50 == 0) flows->purgeIdleFlows();
            if (auto flow = flows->lookupFlow(raceKey(n), nullptr)) flow->addBytesSent(1);
            break;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  table()->closeAllFlows();
  EXPECT_EQ(table()->flowCount(), 0u);

  // Each flow that entered the table left it exactly once.
  std::map<uint32_t, int> added, removed;
  for (const auto& e : events.withId(EV_FLOW_TRACE.id)) {
    const std::string what = e.arguments[0].text();
    if (what == "_TableAdd") ++added[e.arguments[1].u32()];
    if (what == "_TableRemove") ++removed[e.arguments[1].u32()];
  }
  EXPECT_GT(added.size(), 100u);
  EXPECT_EQ(added, removed);
  for (const auto& [id, count] : removed) EXPECT_EQ(count, 1) << "flow " << id;
}

// --- the bucketed table itself ----------------------------------------------------------

struct CountedTraits {
  std::atomic<int>* removals;
  static uint32_t hash(const uint32_t& k) { return vpn::proxy::fnv1a32(&k, sizeof k); }
  static int compare(const uint32_t& a, const uint32_t& b) { return (a > b) - (a < b); }
  static bool equal(const uint32_t& a, const uint32_t& b) { return a == b; }
  void onRemove(const uint32_t&, int&) const { removals->fetch_add(1); }
};

using CountedTable = vpn::proxy::HashTable<uint32_t, int, 64, CountedTraits>;

using HashTableRaceTest = krv::testing::EngineTest;

TEST_F(HashTableRaceTest, InsertsFindsWalksAndRemovalsRemoveEachEntryOnce) {
  std::atomic<int> removals{0};
  std::atomic<int> inserted{0};
  {
    CountedTable table(CountedTraits{&removals});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(static_cast<uint32_t>(t + 11));
        for (int i = 0; i < 20000; ++i) {
          const uint32_t key = random() % 500;
          switch ((t + i) % 4) {
            case 0:
              if (table.insert(key, t) == kStatusSuccess) inserted.fetch_add(1);
              break;
            case 1:
              if (auto* e = table.find(key)) {
                if (i % 3 == 0) table.removeEntry(e);
                table.releaseEntry(e);
              }
              break;
            case 2:
              table.remove(key);
              break;
            case 3:
              if (i % 200 == 0) {
                table.forEach([&](CountedTable::Entry& e) {
                  if (e.key % 7 == 0) table.removeEntry(&e);
                  return true;
                });
              }
              break;
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
  }
  EXPECT_EQ(removals.load(), inserted.load());
}

}  // namespace flowrace
