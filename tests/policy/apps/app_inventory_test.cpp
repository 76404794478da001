// The application inventory: registration, the pseudo-application, reports
// 51/52/53 per device (golden bytes), process ends and the sweep of gone
// processes, the snapshot records, and the lock rule around sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "policy/apps/app_events.h"
#include "policy/apps/app_flows.h"
#include "policy/apps/app_inventory.h"
#include "policy/apps/app_inventory_tables.h"
#include "core/heap.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"

namespace app_inventory_test {

using krv::policy::AppInventory;
using Bytes = std::vector<uint8_t>;

ClientDevice* device(uintptr_t n) { return reinterpret_cast<ClientDevice*>(n); }

// Start times the test sets; a process without one does not run.
class StartTimes {
 public:
  void set(uint64_t pid, uint64_t start) {
    std::lock_guard<std::mutex> g(mu_);
    starts_[pid] = start;
  }
  void gone(uint64_t pid) {
    std::lock_guard<std::mutex> g(mu_);
    starts_.erase(pid);
  }
  bool probe(uint64_t pid, uint64_t* start) {
    std::lock_guard<std::mutex> g(mu_);
    ++probes_[pid];
    const auto it = starts_.find(pid);
    if (it == starts_.end()) return false;
    *start = it->second;
    return true;
  }
  int probes(uint64_t pid) {
    std::lock_guard<std::mutex> g(mu_);
    return probes_[pid];
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, uint64_t> starts_;
  std::map<uint64_t, int> probes_;
};

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
class AppInventoryTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    clock_ = &useVirtualClock();
    session_.currentDevice = device(0x1000);
    session_.locksHeld = [] { return krv::policy::appInventoryLocksHeld(); };
    engine_.cacheLocksHeld = session_.locksHeld;
    diags_.cacheLocksHeld = session_.locksHeld;
    addService("app flows", [] { return krv::policy::AppFlowModel::start(); },
               [] { krv::policy::AppFlowModel::stop(); });
    addService(
        "inventory",
        [this] { return AppInventory::start([this](uint64_t pid, uint64_t* s) { return starts_.probe(pid, s); }); },
        [this] {
          session_.pump();
          AppInventory::stop();
          session_.pump();
          EXPECT_EQ(session_.lockViolations.load(), 0) << "a message went out under a cache lock";
        });
    for (uint64_t pid : {100, 101, 102, 70000}) starts_.set(pid, 5000 + pid);
  }
  AppInventory& inv() { return *AppInventory::instance(); }
  Status add(uint64_t pid, const char16_t* identifier = u"com.example.app", const char16_t* path = u"/bin/x",
             const char16_t* name = u"X", const char16_t* version = u"1.0", uint32_t low = 0x00030004,
             uint32_t high = 0x000A0002) {
    return inv().addProcess(pid, identifier, path, name, version, low, high, nullptr);
  }
  size_t evaluations256() {
    size_t n = 0;
    for (const auto& [mask, flags] : engine_.evaluations()) n += mask == 256 ? 1 : 0;
    return n;
  }
  std::vector<Bytes> payloads(uint16_t type) {
    std::vector<Bytes> out;
    for (const auto& m : session_.sentMessages(type)) out.push_back(m.payload);
    return out;
  }

  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Queue};
  krv::testing::FakePolicyEngine engine_;
  krv::testing::FakeDiagsNotifications diags_;
  StartTimes starts_;
  krv::testing::VirtualClock* clock_ = nullptr;
};

TEST_F(AppInventoryTest, EventTableIsWellFormed) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::policy::kAppEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(krv::policy::kAppEvents));
}

TEST_F(AppInventoryTest, PseudoApplicationAnswersForUnknownOwners) {
  inv().registerPseudoApp();
  EXPECT_TRUE(inv().hasProcess(2));
  char16_t *identifier = nullptr, *name = nullptr, *path = nullptr, *version = nullptr;
  uint32_t high = 9, low = 9;
  ASSERT_EQ(inv().getProcessInfo(2, &identifier, &name, &path, &version, &high, &low), kStatusSuccess);
  EXPECT_EQ(std::u16string(identifier), u"macOS Application");
  EXPECT_EQ(std::u16string(name), u"macOS Application");
  EXPECT_EQ(std::u16string(path), u"");
  EXPECT_EQ(std::u16string(version), u"");
  EXPECT_EQ(high, 9u);
  for (char16_t* t : {identifier, name, path, version}) heapFree(t);
  AppProcessImage* image = inv().copyProcessImage(2);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(std::u16string(image->identifier), u"macOS Application");
  EXPECT_EQ(std::u16string(image->name), u"");
  heapFree(image);
}

TEST_F(AppInventoryTest, ProcessInfoComesFromTheApplicationFlows) {
  krv::policy::AppFlowRecord r;
  r.identifier = "com.flow";
  r.version = "3 4";
  r.name = "Flow";
  r.path = "/opt/flow";
  r.pid = 70000;
  krv::policy::AppFlowModel::instance()->findOrCreate(r);
  char16_t *identifier = nullptr, *name = nullptr, *path = nullptr, *version = nullptr;
  uint32_t high = 0, low = 0;
  ASSERT_EQ(inv().getProcessInfo(70000, &identifier, &name, &path, &version, &high, &low), kStatusSuccess);
  EXPECT_EQ(std::u16string(identifier), u"com.flow");
  EXPECT_EQ(std::u16string(path), u"/opt/flow");
  EXPECT_EQ(high, 0x00030004u);
  for (char16_t* t : {identifier, name, path, version}) heapFree(t);
  EXPECT_EQ(inv().getProcessInfo(4464, &identifier, &name, &path, &version, &high, &low), kStatusInvalidArg);
}

TEST_F(AppInventoryTest, ReportSendsDefinitionAndStartOncePerDeviceWithGoldenBytes) {
  ASSERT_EQ(add(100), kStatusSuccess);
  ASSERT_EQ(inv().reportProcess(nullptr, 100, false), kStatusSuccess);
  const auto defs = payloads(51);
  const auto starts = payloads(52);
  ASSERT_EQ(defs.size(), 1u);
  ASSERT_EQ(starts.size(), 1u);
  Bytes expected;
  put32(expected, 2);  // the first application id
  expected.insert(expected.end(), {3, 0, 8, 0});
  put64(expected, 0x00030004);
  expected.insert(expected.end(), {4, 0, 8, 0});
  put64(expected, 0x000A0002);
  // version "1.0": 3 units + NUL = 8 bytes
  expected.insert(expected.end(), {9, 0, 8, 0, '1', 0, '.', 0, '0', 0, 0, 0});
  // identifier "com.example.app": 15 units + NUL = 32 bytes
  expected.insert(expected.end(), {5, 0, 32, 0});
  for (char c : std::string("com.example.app")) expected.insert(expected.end(), {static_cast<uint8_t>(c), 0});
  expected.insert(expected.end(), {0, 0});
  // name "X": 4 bytes
  expected.insert(expected.end(), {7, 0, 4, 0, 'X', 0, 0, 0});
  expected.insert(expected.end(), {10, 0, 8, 0});
  put64(expected, 259);
  // path "/bin/x": 6 units + NUL = 14, padded to 16
  expected.insert(expected.end(), {8, 0, 16, 0, '/', 0, 'b', 0, 'i', 0, 'n', 0, '/', 0, 'x', 0, 0, 0, 0, 0});
  EXPECT_EQ(defs[0], expected);
  Bytes start;
  put32(start, 100);
  put32(start, 2);
  put32(start, 0xFFFFFFFF);
  EXPECT_EQ(starts[0], start);
  EXPECT_EQ(session_.sentMessages(51)[0].device, device(0x1000));

  // Nothing goes out again for the same device; everything for another one.
  EXPECT_EQ(inv().reportProcess(device(0x1000), 100, false), kStatusSuccess);
  EXPECT_EQ(session_.sentMessages().size(), 2u);
  EXPECT_EQ(inv().reportProcess(device(0x2000), 100, false), kStatusSuccess);
  EXPECT_EQ(session_.sentMessages().size(), 4u);
}

TEST_F(AppInventoryTest, SecondProcessOfTheSameImageSendsOnlyItsStart) {
  ASSERT_EQ(add(100), kStatusSuccess);
  ASSERT_EQ(add(101), kStatusSuccess);
  inv().reportProcess(nullptr, 100, false);
  inv().reportProcess(nullptr, 101, false);
  EXPECT_EQ(payloads(51).size(), 1u);
  EXPECT_EQ(payloads(52).size(), 2u);
  EXPECT_EQ(inv().applicationCount(), 1u);
  Bytes snapshot(4096);
  ASSERT_EQ(inv().snapshot(snapshot.data(), static_cast<int64_t>(snapshot.size())), 2512 + 2 * 28);
  uint32_t count = 0;
  std::memcpy(&count, snapshot.data() + 8, 4);
  EXPECT_EQ(count, 2u);  // one image record, two processes
}

TEST_F(AppInventoryTest, ForgottenDeviceHearsEverythingAgain) {
  ASSERT_EQ(add(100), kStatusSuccess);
  inv().reportProcess(nullptr, 100, false);
  inv().forgetDevice(device(0x1000));
  EXPECT_EQ(session_.queued(), 2u);  // posted to "rpc"
  session_.pump();
  EXPECT_EQ(inv().reportedApplicationCount(), 0u);
  EXPECT_EQ(inv().reportedProcessCount(), 0u);
  session_.clearSentMessages();
  inv().reportProcess(nullptr, 100, false);
  EXPECT_EQ(payloads(51).size(), 1u);
  EXPECT_EQ(payloads(52).size(), 1u);
}

TEST_F(AppInventoryTest, AsynchronousReportRunsOnRpcAndRefusedPostFreesItsBlock) {
  ASSERT_EQ(add(100), kStatusSuccess);
  EXPECT_EQ(inv().reportProcess(nullptr, 100, true), kStatusSuccess);
  EXPECT_TRUE(session_.sentMessages().empty());
  session_.pump();
  EXPECT_EQ(session_.sentMessages().size(), 2u);
}

class AppInventoryRefusedPostTest : public krv::testing::EngineTest {
 protected:
  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Refuse};
  krv::testing::FakePolicyEngine engine_;
};

TEST_F(AppInventoryRefusedPostTest, AsynchronousReportThatCannotBePostedFails) {
  addService(
      "inventory",
      [] {
        return AppInventory::start([](uint64_t, uint64_t* s) {
          *s = 1;
          return true;
        });
      },
      [] { AppInventory::stop(); });
  EXPECT_EQ(AppInventory::instance()->addProcess(100, u"a", u"/a", nullptr, nullptr, 0, 0, nullptr), kStatusSuccess);
  EXPECT_EQ(AppInventory::instance()->reportProcess(nullptr, 100, true), kStatusNoMemory);
  EXPECT_EQ(session_.refused.load(), 1);
}

TEST_F(AppInventoryTest, UnsentDefinitionIsSentAgainByTheNextReport) {
  ASSERT_EQ(add(100), kStatusSuccess);
  session_.failSends = true;
  EXPECT_EQ(inv().reportProcess(nullptr, 100, false), kStatusNoMemory);
  EXPECT_EQ(inv().reportedApplicationCount(), 0u);
  EXPECT_EQ(inv().reportedProcessCount(), 0u);
  session_.failSends = false;
  EXPECT_EQ(inv().reportProcess(nullptr, 100, false), kStatusSuccess);
  const auto sent = session_.sentMessages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, 51);
  EXPECT_EQ(sent[1].type, 52);
}

TEST_F(AppInventoryTest, UnregisteredProcessIsNotReported) {
  EXPECT_EQ(inv().reportProcess(nullptr, 555, false), kStatusNotFound);
  EXPECT_TRUE(session_.sentMessages().empty());
}

TEST_F(AppInventoryTest, ImageKeysSeparatePathFromIdentifierAndIgnoreCaseOfIdentifiers) {
  ASSERT_EQ(add(100, u"com.example.app", u"/bin/x"), kStatusSuccess);
  ASSERT_EQ(add(101, u"COM.Example.APP", nullptr), kStatusSuccess);
  EXPECT_EQ(inv().applicationCount(), 1u);  // one application, two images
  AppProcessImage* a = inv().copyProcessImage(100);
  AppProcessImage* b = inv().copyProcessImage(101);
  ASSERT_TRUE(a && b);
  EXPECT_NE(std::memcmp(a->key, b->key, 16), 0);
  uint8_t expected[16];
  krv::policy::appImageKey(u"COM.Example.APP", nullptr, u"X", expected);
  EXPECT_EQ(std::memcmp(b->key, expected, 16), 0);
  heapFree(a);
  heapFree(b);
  inv().reportProcess(nullptr, 100, false);
  inv().reportProcess(nullptr, 101, false);
  const auto defs = payloads(51);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0][0], 2);
  EXPECT_EQ(defs[1][0], 3);
  EXPECT_TRUE(inv().isAppRunning(u"com.EXAMPLE.app"));
  EXPECT_FALSE(inv().isAppRunning(u"com.other"));
}

TEST_F(AppInventoryTest, SecondRegistrationOfAProcessChangesNothing) {
  ASSERT_EQ(add(100), kStatusSuccess);
  EXPECT_EQ(add(100, u"com.other", u"/other"), kStatusAlreadyExists);
  EXPECT_EQ(inv().applicationCount(), 1u);
  EXPECT_EQ(add(0, u""), kStatusNoMemory);
  EXPECT_FALSE(inv().hasProcess(0));
}

TEST_F(AppInventoryTest, NewFlagIsTakenOnce) {
  ASSERT_EQ(add(100), kStatusSuccess);
  EXPECT_EQ(inv().testAndClearNew(100), 1u);
  EXPECT_EQ(inv().testAndClearNew(100), 0u);
  EXPECT_EQ(inv().testAndClearNew(555), 0u);
}

TEST_F(AppInventoryTest, FirstProcessOfAnImageAsksForReevaluationAndIsAnnounced) {
  ASSERT_EQ(add(100), kStatusSuccess);
  EXPECT_EQ(evaluations256(), 1u);
  ASSERT_EQ(add(101), kStatusSuccess);
  EXPECT_EQ(evaluations256(), 1u);
  const auto images = diags_.processImages();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].kind, 6u);
  EXPECT_EQ(images[0].identifier, "com.example.app");
  EXPECT_EQ(images[0].path, "/bin/x");
  inv().announceAll();
  EXPECT_EQ(diags_.processImages().size(), 4u);
}

TEST_F(AppInventoryTest, GoneProcessIsSweptAndEndsOnEveryDevice) {
  ASSERT_EQ(add(100), kStatusSuccess);
  ASSERT_EQ(add(102, u"com.other", u"/bin/other"), kStatusSuccess);
  inv().reportProcess(device(0x1000), 100, false);
  inv().reportProcess(device(0x2000), 100, false);
  inv().registerPseudoApp();
  const size_t before = evaluations256();
  starts_.gone(100);
  starts_.gone(2);
  clock_->advanceMs(60000);
  EXPECT_EQ(add(101, u"com.third", u"/bin/third"), kStatusSuccess);  // the sweep check posts the sweep
  EXPECT_EQ(evaluations256(), before + 1);                            // the third's image
  session_.pump();
  EXPECT_FALSE(inv().hasProcess(100));
  EXPECT_TRUE(inv().hasProcess(102));
  EXPECT_TRUE(inv().hasProcess(2));
  EXPECT_EQ(starts_.probes(2), 0);
  const auto ends = session_.sentMessages(53);
  ASSERT_EQ(ends.size(), 2u);
  Bytes pid100;
  put32(pid100, 100);
  EXPECT_EQ(ends[0].payload, pid100);
  EXPECT_NE(ends[0].device, ends[1].device);
  EXPECT_EQ(inv().reportedProcessCount(), 0u);
  EXPECT_EQ(evaluations256(), before + 2);  // the image lost its last process, once
  EXPECT_EQ(diags_.processesEnded(), std::vector<uint64_t>{100});
  EXPECT_FALSE(inv().isAppRunning(u"com.example.app"));
}

TEST_F(AppInventoryTest, RestartedProcessIdEndsTheOldProcessBeforeTheNewRegisters) {
  ASSERT_EQ(add(100), kStatusSuccess);
  inv().reportProcess(nullptr, 100, false);
  starts_.set(100, 9999);  // the id now belongs to another process
  ASSERT_EQ(add(100, u"com.new", u"/bin/new"), kStatusSuccess);
  session_.pump();
  const auto ends = session_.sentMessages(53);
  ASSERT_EQ(ends.size(), 1u);
  AppProcessImage* image = inv().copyProcessImage(100);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(std::u16string(image->identifier), u"com.new");
  heapFree(image);
  session_.clearSentMessages();
  inv().reportProcess(nullptr, 100, false);
  EXPECT_EQ(payloads(51).size(), 1u);
  EXPECT_EQ(payloads(52).size(), 1u);
}

TEST_F(AppInventoryTest, SnapshotRecordsAreCompleteAndPacked) {
  ASSERT_EQ(add(100), kStatusSuccess);
  ASSERT_EQ(add(70000, u"com.big", u"/bin/big"), kStatusSuccess);
  const int64_t total = inv().snapshot(nullptr, 0);
  EXPECT_EQ(total, 2 * 2512 + 2 * 28);
  Bytes all(static_cast<size_t>(total));
  ASSERT_EQ(inv().snapshot(all.data(), total), total);
  // Image records first.
  uint32_t head[4];
  std::memcpy(head, all.data(), 16);
  EXPECT_EQ(head[0], 6u);
  EXPECT_EQ(head[1], 2512u);
  EXPECT_EQ(head[2], 1u);
  uint32_t marker = 0;
  std::memcpy(&marker, all.data() + 64, 4);
  EXPECT_EQ(marker, 0xFFFFFFFFu);
  uint64_t kind = 0;
  std::memcpy(&kind, all.data() + 1864, 8);
  EXPECT_EQ(kind, 259u);
  // Then the process records, with whole process ids.
  std::vector<uint32_t> pids;
  for (size_t at = 2 * 2512; at < all.size(); at += 28) {
    uint32_t p[3];
    std::memcpy(p, all.data() + at, 12);
    EXPECT_EQ(p[0], 5u);
    EXPECT_EQ(p[1], 28u);
    pids.push_back(p[2]);
  }
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<uint32_t>{100, 70000}));

  // Too small for everything: the full size, the records that fit, packed.
  Bytes small(2512 + 40, 0xEE);
  EXPECT_EQ(inv().snapshot(small.data(), static_cast<int64_t>(small.size())), total);
  std::memcpy(head, small.data(), 16);
  EXPECT_EQ(head[0], 6u);
  uint32_t next = 0;
  std::memcpy(&next, small.data() + 2512, 4);
  EXPECT_EQ(next, 5u);  // the second image did not fit, a process record did
}

TEST_F(AppInventoryTest, ClearForgetsEverythingWithoutSending) {
  ASSERT_EQ(add(100), kStatusSuccess);
  inv().reportProcess(nullptr, 100, false);
  session_.clearSentMessages();
  inv().clear();
  session_.pump();
  EXPECT_EQ(inv().processCount(), 0u);
  EXPECT_EQ(inv().applicationCount(), 0u);
  EXPECT_TRUE(session_.sentMessages().empty());
}

}  // namespace app_inventory_test

namespace app_inventory_test {

// The lock-rule check of the shared doubles sees a send made under an
// application's lock (the fault it is there to catch).
TEST_F(AppInventoryTest, LockRuleCheckSeesASendUnderAnApplicationLock) {
  krv::policy::AppEntry app;
  uint8_t* payload = nullptr;
  RequestBlock* request = rpcAllocMessage(nullptr, &payload, 4, 0, 0, 53, 0, rpcNextSequence(), 0);
  ASSERT_NE(request, nullptr);
  std::memset(payload, 0, 4);
  {
    krv::policy::AppEntryLock lock(app);
    EXPECT_EQ(rpcSendMessage(request, 0), kStatusSuccess);
  }
  EXPECT_EQ(session_.lockViolations.exchange(0), 1);
}

}  // namespace app_inventory_test

namespace app_inventory_test {

// A reader that still holds the old entry of a restarted process id does
// not make the new process's registration fail.
TEST_F(AppInventoryTest, RestartedProcessRegistersWhileAReaderHoldsTheOldEntry) {
  ASSERT_EQ(add(100), kStatusSuccess);
  auto& processes = inv().tables()->processes;
  auto* held = processes.find(100);
  ASSERT_NE(held, nullptr);
  starts_.set(100, 777);
  Status result = kStatusFail;
  const int probesBefore = starts_.probes(100);
  std::thread restart([&] { result = add(100, u"com.new", u"/bin/new"); });
  // Let the registration reach its insert while the old entry is held (when
  // the thread is slower the test still holds, it only proves less).
  while (starts_.probes(100) == probesBefore) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  processes.releaseEntry(held);
  restart.join();
  EXPECT_EQ(result, kStatusSuccess);
  AppProcessImage* image = inv().copyProcessImage(100);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(std::u16string(image->identifier), u"com.new");
  heapFree(image);
}

}  // namespace app_inventory_test
