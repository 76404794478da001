// The roam table across threads: change callbacks that come and go (and end
// their own registrations) while refreshes deliver on another thread; queries,
// dumps, best-interface reads and override changes racing refreshes; the
// Wi-Fi poll on the timer thread while the table starts and stops, with
// refreshes posted to a real engine thread.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "net/roam/roam_queries.h"
#include "net/roam/roam_table.h"
#include "platform/netif/interface_facts.h"
#include "core/timer.h"
#include "services/hvx/hvx_services.h"
#include "tests/net/roam/roam_table_fixture.h"

namespace {

using krv::testing::FakeSessionCore;
using krv::testing::PolicyImageBuilder;
using krv::testing::RoamTableTest;

struct Probe {
  std::atomic<int> calls{0};
  std::atomic<bool> ended{false};
  RoamChangeCallback* handle = nullptr;  // written before the callback can see it

  // Ends its own registration on its first delivery, exactly once.
  static void endOnFirstCall(uint32_t, void* context, RoamChangeCallback* handle) {
    auto* p = static_cast<Probe*>(context);
    ++p->calls;
    if (!p->ended.exchange(true)) roamUnregisterChangeCallback(handle);
  }
  static void count(uint32_t, void* context, RoamChangeCallback*) { ++static_cast<Probe*>(context)->calls; }
};

void appendFormat(void* context, const char* format, ...) { *static_cast<std::string*>(context) += format; }

class RoamConcurrencyTest : public RoamTableTest {
 protected:
  // Refreshes on this thread, each with a changed DNS server so that it signals.
  void signallingRefreshes(int n) {
    for (int i = 0; i < n; ++i) {
      facts_.dns[4] = {"192.0.2." + std::to_string(1 + i % 250)};
      roamRequestRefresh();
    }
  }
};

TEST_F(RoamConcurrencyTest, CallbacksComeAndGoDuringDeliveries) {
  addWired("en0", 4, {192, 0, 2, 5});
  Probe steady;
  RoamChangeCallback* steadyHandle = nullptr;
  ASSERT_EQ(roamRegisterChangeCallback(Probe::count, &steady, &steadyHandle), kStatusSuccess);
  ASSERT_EQ(roamStart(), kStatusSuccess);

  constexpr int kPerThread = 300;
  std::deque<Probe> selfEnding(2 * kPerThread);
  std::deque<Probe> endedByThread(2 * kPerThread);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        Probe& s = selfEnding[t * kPerThread + i];
        RoamChangeCallback* h = nullptr;
        ASSERT_EQ(roamRegisterChangeCallback(Probe::endOnFirstCall, &s, &h), kStatusSuccess);
        Probe& e = endedByThread[t * kPerThread + i];
        RoamChangeCallback* h2 = nullptr;
        ASSERT_EQ(roamRegisterChangeCallback(Probe::count, &e, &h2), kStatusSuccess);
        std::this_thread::yield();
        EXPECT_EQ(roamUnregisterChangeCallback(h2), kStatusSuccess);
        s.handle = h;  // kept for the teardown of those never called
      }
    });
  }
  go = true;
  signallingRefreshes(200);
  for (auto& th : threads) th.join();
  const int before = steady.calls.load();
  signallingRefreshes(1);
  EXPECT_EQ(steady.calls.load(), before + 1);
  EXPECT_GE(before, 200);

  // Whoever was not delivered to is still registered: end it here.
  for (Probe& p : selfEnding) {
    if (!p.ended.exchange(true)) roamUnregisterChangeCallback(p.handle);
    EXPECT_LE(p.calls.load(), 1);
  }
  int endedCalls = 0;
  for (Probe& p : endedByThread) endedCalls += p.calls.load();
  signallingRefreshes(1);
  int endedCallsAfter = 0;
  for (Probe& p : endedByThread) endedCallsAfter += p.calls.load();
  EXPECT_EQ(endedCalls, endedCallsAfter);  // none is called once its registration ended
  roamUnregisterChangeCallback(steadyHandle);
}

TEST_F(RoamConcurrencyTest, ReadersRaceRefreshesAndOverrides) {
  addWired("en0", 4, {192, 0, 2, 5});
  addWired("en1", 5, {198, 51, 100, 5}, 10'000'000);
  policy_.addImage(PolicyImageBuilder().rule(0).action(kPolicyActionLocalPrint, kPolicyParamBoolean, 1).build());
  ASSERT_EQ(roamStart(), kStatusSuccess);

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  readers.emplace_back([&] {
    while (!stop.load()) {
      const auto records = table();
      EXPECT_TRUE(records.size() == 2 || records.empty());
      RoamInterface best;
      const Status s = roamGetBestInterface(&best);
      EXPECT_TRUE(s == kStatusSuccess || s == kStatusNotFound) << statusName(s);  // IPv6 only ranks none
    }
  });
  readers.emplace_back([&] {
    std::string sink;
    while (!stop.load()) {
      sink.clear();
      roamDumpInterfaces(appendFormat, &sink);
      SilSockAddress any{};
      any.m_address.ipv4.addr_family = kSilFamilyIpv4;
      uint8_t mark = 0;
      roamIsLocalNetworkDestination(&any, nullptr, 0, &mark);
      RoamDnsServerList list;
      roamCollectDnsServers(&list, kSilFamilyIpv4, false);
    }
  });
  readers.emplace_back([&] {
    uint32_t pairs[] = {2, 4, kHvxStateLivePath, 5, kHvxStateNoLivePath};
    for (int i = 0; !stop.load(); ++i) {
      pairs[2] = (i % 2) ? kHvxStateLivePath : kHvxStateNoLivePath;
      roamSetHvxStateOverrides(i % 3 ? reinterpret_cast<const HvxStateOverrideList*>(pairs) : nullptr);
      RoamOptions options;
      roamInitOptions(&options);
      options.values[6] = i % 4;
      roamSetRankingOptions(&options);
      if (i % 7 == 0) roamForceChange();
    }
  });
  signallingRefreshes(300);
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(table().size(), 2u);
}

class RoamEngineThreadTest : public RoamConcurrencyTest {
 protected:
  void SetUp() override {
    session_.reset();
    session_ = std::make_unique<FakeSessionCore>(FakeSessionCore::Rpc::Thread);
    RoamConcurrencyTest::SetUp();
  }
};

TEST_F(RoamEngineThreadTest, WifiPollWhileTheTableStartsAndStops) {
  facts_.addLink("wlan0", 3, kUpRunning, 1500, 54'000'000);
  facts_.functionalType["wlan0"] = krv::platform::kFunctionalTypeWifi;
  facts_.addIpv4("wlan0", {10, 1, 1, 5}, 24);
  wifi_.set("wlan0", "Corp", "0a:0b:0c:0d:0e:00", 300);

  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    while (!stop.load()) {
      roamStart();
      std::this_thread::yield();
      roamStop();
    }
  });
  for (int i = 0; i < 60; ++i) {
    wifi_.set("wlan0", "Corp", "0a:0b:0c:0d:0e:" + std::to_string(10 + i % 80), 300);
    jumpMs(kRoamWifiPollMs / 3);
  }
  stop = true;
  toggler.join();
  roamStop();
  EXPECT_TRUE(session_->settle());
  EXPECT_EQ(tmrPendingCount(), 0u);  // no poll outlives the table
  uint32_t needed = 0;
  EXPECT_EQ(roamQueryInterfaces(nullptr, 0, &needed), kStatusNoMemory);
}

}  // namespace
