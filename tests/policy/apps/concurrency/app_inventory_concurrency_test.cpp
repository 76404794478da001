// The application inventory under concurrent use: eight threads register,
// report and look up processes while the engine thread "rpc" sweeps gone
// processes (ending them with message 53) and forgets devices. Nothing may
// race (ThreadSanitizer), no send happens under an inventory lock, every
// entry is released once, and the heaps are empty at teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "policy/apps/app_flows.h"
#include "policy/apps/app_inventory.h"
#include "core/heap.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"

namespace app_inventory_concurrency_test {

using krv::policy::AppInventory;

class AppInventoryConcurrencyTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    session_.currentDevice = reinterpret_cast<ClientDevice*>(0x1000);
    session_.locksHeld = [] { return krv::policy::appInventoryLocksHeld(); };
    engine_.cacheLocksHeld = session_.locksHeld;
    diags_.cacheLocksHeld = session_.locksHeld;
    addService("inventory",
               [this] {
                 return AppInventory::start([this](uint64_t pid, uint64_t* start) {
                   // Odd process ids above 1000 are gone; the rest run since 1.
                   if (pid > 1000 && (pid & 1) && sweeping_.load()) return false;
                   *start = 1;
                   return true;
                 });
               },
               [this] {
                 session_.settle();
                 AppInventory::stop();
                 session_.settle();
                 EXPECT_EQ(session_.lockViolations.load(), 0) << "a message went out under a cache lock";
               });
  }
  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Thread};
  krv::testing::FakePolicyEngine engine_;
  krv::testing::FakeDiagsNotifications diags_;
  std::atomic<bool> sweeping_{false};
};

TEST_F(AppInventoryConcurrencyTest, RegistrationReportsAndLookupsRaceEndsAndForgets) {
  AppInventory& inv = *AppInventory::instance();
  inv.registerPseudoApp();
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const uint64_t pid = 1001 + static_cast<uint64_t>((t * kRounds + i) % 300);
        const std::u16string identifier = u"com.app" + std::u16string(1, static_cast<char16_t>(u'a' + pid % 7));
        inv.addProcess(pid, identifier.c_str(), (pid % 3) ? u"/bin/app" : nullptr, u"App", u"1 2", 1, 2, nullptr);
        ClientDevice* device = reinterpret_cast<ClientDevice*>(0x1000 + 0x1000 * (i % 3));
        inv.reportProcess(device, pid, (i & 1) != 0);
        inv.hasProcess(pid);
        inv.testAndClearNew(pid);
        inv.isAppRunning(identifier.c_str());
        if (AppProcessImage* image = inv.copyProcessImage(pid)) heapFree(image);
        if (i % 50 == 0) inv.snapshot(nullptr, 0);
      }
    });
  }
  std::thread rpcSide([&] {
    int n = 0;
    while (!stop.load()) {
      sweeping_ = true;
      inv.sweep();
      inv.forgetDevice(reinterpret_cast<ClientDevice*>(0x2000 + 0x1000 * (n++ % 2)));
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  rpcSide.join();
  ASSERT_TRUE(session_.settle());
  // Every process end that went out was for a process that had been reported.
  std::set<uint32_t> reported;
  for (const auto& m : session_.sentMessages(52)) {
    uint32_t pid = 0;
    std::memcpy(&pid, m.payload.data(), 4);
    reported.insert(pid);
  }
  for (const auto& m : session_.sentMessages(53)) {
    uint32_t pid = 0;
    std::memcpy(&pid, m.payload.data(), 4);
    EXPECT_TRUE(reported.count(pid)) << pid;
    EXPECT_TRUE(pid & 1) << pid;  // only gone processes were ended
  }
  EXPECT_TRUE(inv.hasProcess(2));
  inv.clear();
  ASSERT_TRUE(session_.settle());
  EXPECT_EQ(inv.processCount(), 0u);
  EXPECT_EQ(inv.reportedProcessCount(), 0u);
}

}  // namespace app_inventory_concurrency_test
