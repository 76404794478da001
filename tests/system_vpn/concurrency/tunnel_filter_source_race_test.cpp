// The tunnel's filter flow source under threads: first packets offered from
// several threads race destroy reports and rescans of owners; every reported
// flow gets at most one close report, and the provider is called one call at
// a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "system_vpn/tunnel_filter_flow_source.h"
#include "tests/fixtures/fake_code_identity_resolver.h"

namespace tunnel_filter_source_race_test {

using namespace krv::netext;

class CountingFilterProvider final : public FilterDataProviderBase {
 public:
  void startFilterWithCompletionHandler(StartCompletion completion) override { completion(std::nullopt); }
  void stopFilterWithReason(int64_t, Completion completion) override { completion(); }
  FilterNewFlowVerdict handleNewFlow(const FilterFlow&) override {
    enter();
    leave();
    return FilterNewFlowVerdict{false, true};
  }
  bool handleInboundDataFromFlow(const FilterFlow&, uint64_t, const std::vector<uint8_t>&) override { return true; }
  bool handleOutboundDataFromFlow(const FilterFlow&, uint64_t, const std::vector<uint8_t>&) override { return true; }
  bool handleInboundDataCompleteForFlow(const FilterFlow&) override { return true; }
  bool handleOutboundDataCompleteForFlow(const FilterFlow&) override { return true; }
  void handleReport(const FilterReport& report) override {
    enter();
    std::lock_guard<std::mutex> g(mu);
    if (!closed.insert(report.flow.id).second) ++duplicateCloses;
    leave();
  }
  void handleFlowOwnerKnown(const FilterFlow&) override {
    enter();
    leave();
  }

  void enter() {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
  }
  void leave() { inside.fetch_sub(1); }

  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::mutex mu;
  std::set<uint64_t> closed;
  int duplicateCloses = 0;
};

SocketTuple tupleOf(int n) {
  SocketTuple t;
  t.local.m_address.ipv4.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, "10.8.0.2", t.local.m_address.ipv4.addr_b);
  t.local.m_address.ipv4.port = htons(static_cast<uint16_t>(20000 + n));
  t.remote.m_address.ipv4.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, "192.0.2.10", t.remote.m_address.ipv4.addr_b);
  t.remote.m_address.ipv4.port = htons(443);
  t.protocol = n % 2 ? 6 : 17;
  return t;
}

TEST(TunnelFilterSourceRaceTest, OffersClosesAndRescansRace) {
  auto provider = std::make_shared<CountingFilterProvider>();
  auto resolver = std::make_shared<krv::testing::FakeCodeIdentityResolver>();
  constexpr int kFlows = 600;
  for (int i = 0; i < kFlows; i += 3) resolver->setSocketOwner(tupleOf(i), IdentityToken{0, 0, 1});  // owner pending
  TunnelFilterFlowSource source(provider, resolver);
  ASSERT_FALSE(source.start(false));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = t; i < kFlows; i += 3) source.offerFirstPacket(tupleOf(i));
    });
  }
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int round = 0; round < 3; ++round)
      for (int i = 0; i < kFlows; ++i) source.socketDestroyed(tupleOf(i));
  });
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int round = 0; round < 50; ++round) {
      for (int i = 0; i < kFlows; i += 30) resolver->setSocketOwner(tupleOf(i), IdentityToken{100 + i, 1, 1});
      source.ownersRescanned();
    }
  });
  go.store(true);
  for (std::thread& th : threads) th.join();
  for (int i = 0; i < kFlows; ++i) source.socketDestroyed(tupleOf(i));
  source.stop(0);
  EXPECT_EQ(provider->overlaps.load(), 0);
  EXPECT_EQ(provider->duplicateCloses, 0);
  EXPECT_EQ(provider->closed.size(), static_cast<size_t>(kFlows));
}

}  // namespace tunnel_filter_source_race_test
