// The diagnostic event manager on a manually pumped engine thread (the
// session core's double in queue mode), the virtual clock's timer service
// and one general worker: the queue cap and the first overflow, drain
// batches, a drain of an earlier session, the statuses of start, stop and
// copy, the kept rule-set name, the 60-second update and the start snapshot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reporting/diags/manager/diags_event_manager.h"
#include "reporting/diags/manager/diags_events.h"
#include "core/worker_pools.h"
#include "services/session/client_device.h"
#include "tests/reporting/diags/general_pool.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_tunnel_protocol.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/recording_reporting_entry_points.h"
#include "tests/fixtures/timer_service_test.h"

namespace diags {
namespace {

using krv::testing::FakeSessionCore;
using Strings = std::vector<std::string>;

class DiagsEventManagerTest : public krv::testing::TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    if (HasFatalFailure()) return;
    addService("toss", startGeneralPool, stopGeneralPool);
    manager_ = std::make_unique<DiagsEventManager>();
  }
  void TearDown() override {
    settleWorker();
    rpc_.pump();
    manager_.reset();  // frees what is still queued, before the heap check
    rpc_.pump();
    TimerServiceTest::TearDown();
  }

  // Runs a waiting entry point from another thread while this one plays the
  // engine thread (a watchdog far beyond any load, never a timing check).
  Status onRpc(const std::function<Status()>& call) {
    std::atomic<bool> done{false};
    Status status = kStatusFail;
    std::thread caller([&] {
      status = call();
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      rpc_.pump();
      std::this_thread::yield();
    }
    caller.join();
    return status;
  }
  // The bodies of start and stop, this thread playing the engine thread
  // (the entry points themselves are tested in StartStopAndCopyStatuses).
  uint32_t start() {
    uint32_t session = 0;
    EXPECT_EQ(manager_->startSession(&session, 0), kStatusSuccess);
    settleWorker();  // the start snapshot
    return session;
  }
  Status stop(uint32_t session, uint32_t reason = 0) { return manager_->stopSession(session, reason); }
  void settleWorker() { tossFlushPool(kTossPoolGeneral); }
  // The queued events, copied out whole (the queue is emptied).
  std::vector<uint32_t> queuedTypes() {
    std::vector<uint8_t> buffer(2 << 20);
    uint32_t copied = 0;
    EXPECT_EQ(manager_->copyEvents(buffer.data(), static_cast<uint32_t>(buffer.size()), 0, &copied),
              kStatusSuccess);
    std::vector<uint32_t> types;
    for (uint32_t at = 0; at + 12 <= copied;) {
      uint32_t type, total;
      std::memcpy(&type, &buffer[at], 4);
      std::memcpy(&total, &buffer[at + 4], 4);
      types.push_back(type);
      at += total;
    }
    return types;
  }
  FlowEventRecord* flow(uint32_t kind = 1) {
    FlowEventRecord* f = manager_->createFlowEvent(nullptr, nullptr, nullptr);
    f->kind = kind;
    return f;
  }

  FakeSessionCore rpc_{FakeSessionCore::Rpc::Queue};
  krv::testing::FakeTunnelProtocol hvx_;
  krv::testing::RecordingReportingEntryPoints reporting_;
  krv::testing::ManualDispatch dispatch_;
  std::unique_ptr<DiagsEventManager> manager_;
};

TEST_F(DiagsEventManagerTest, QueueCapAndTheFirstOverflow) {
  krv::testing::EventCapture events;
  const uint32_t first = start();
  (void)queuedTypes();
  // Sixteen device-information records of 65,536 bytes fill the queue exactly.
  std::vector<uint8_t> blob(65536 - 16, 0x5a);
  for (int i = 0; i < 16; ++i) manager_->deviceInfoSent(blob.data(), static_cast<uint32_t>(blob.size()));
  EXPECT_EQ(manager_->queueStatistics().bytes, 1048576u);
  EXPECT_EQ(manager_->queueStatistics().events, 16u);
  manager_->userCleared();  // 12 bytes more: refused
  EXPECT_EQ(manager_->queueStatistics().bytes, 1048576u);
  EXPECT_TRUE(events.reported(EV_ZAN_DIAG_BUFFER_OVERFLOW, first, 17u, 1048588u, 0x100000u)) << events.dump();
  rpc_.pump();  // the drains, then the stop
  EXPECT_EQ(manager_->sessionId(), 0u);
  EXPECT_EQ(manager_->stopReason(), kDiagsStopReasonOverflow);
  EXPECT_TRUE(events.reported(EV_DATAPIPE_RESTART_ON_ERROR, kDiagsStopReasonOverflow)) << events.dump();
  EXPECT_TRUE(reporting_.callsOf("restartReporting").empty());  // on the main queue
  dispatch_.pump();
  EXPECT_EQ(reporting_.callsOf("restartReporting").size(), 1u);

  // Later overflows only drop the record.
  const uint32_t second = start();
  (void)queuedTypes();
  for (int i = 0; i < 16; ++i) manager_->deviceInfoSent(blob.data(), static_cast<uint32_t>(blob.size()));
  manager_->userCleared();
  EXPECT_EQ(manager_->queueStatistics().events, 16u);
  rpc_.pump();
  dispatch_.pump();
  EXPECT_EQ(manager_->sessionId(), second);
  EXPECT_EQ(reporting_.callsOf("restartReporting").size(), 1u);
  EXPECT_EQ(events.count(EV_ZAN_DIAG_BUFFER_OVERFLOW), 1u);
}

TEST_F(DiagsEventManagerTest, DrainsInBatchesOfAHundred) {
  krv::testing::EventCapture events;
  const uint32_t session = start();
  (void)queuedTypes();
  rpc_.pump();  // the snapshot's drain requests
  reporting_.clear();
  for (int i = 0; i < 250; ++i) manager_->postEvent(flow(), 0);
  EXPECT_EQ(rpc_.queued(), 0u);  // no drain asked for yet
  manager_->postEvent(nullptr, 1);
  EXPECT_EQ(rpc_.queued(), 1u);
  rpc_.pump();
  EXPECT_EQ(reporting_.callsOf("reportingAddFlow").size(), 250u);
  EXPECT_TRUE(events.reported(EV_ZAN_DIAG_MANAGER_PROCESS_EVENT, session, 100u, 25200u, 150u * 252u)) << events.dump();
  EXPECT_TRUE(events.reported(EV_ZAN_DIAG_MANAGER_PROCESS_EVENT, session, 100u, 25200u, 50u * 252u));
  EXPECT_TRUE(events.reported(EV_ZAN_DIAG_MANAGER_PROCESS_EVENT, session, 50u, 12600u, 0u));
  EXPECT_EQ(manager_->queueStatistics().events, 0u);
}

TEST_F(DiagsEventManagerTest, ADrainOfAnEarlierSessionDropsOnlyOlderRecords) {
  const uint32_t first = start();
  (void)queuedTypes();
  ASSERT_EQ(stop(first), kStatusSuccess);
  manager_->postEvent(flow(), 0);  // queued without a session
  const uint32_t second = start();
  (void)queuedTypes();  // empties the queue (and the snapshot)
  manager_->postEvent(flow(), 0);  // nothing older left
  manager_->drain(first);
  EXPECT_EQ(manager_->queueStatistics().events, 1u);

  ASSERT_EQ(stop(second), kStatusSuccess);
  manager_->postEvent(flow(), 0);  // older than the next session
  const uint32_t third = start();
  const uint32_t snapshotEvents = manager_->queueStatistics().events;
  manager_->postEvent(flow(2), 0);
  manager_->drain(second);  // drops the one older record only
  EXPECT_EQ(manager_->queueStatistics().events, snapshotEvents);
  reporting_.clear();
  manager_->drain(third);
  EXPECT_EQ(reporting_.callsOf("reportingAddFlow|Close").size(), 1u);
  EXPECT_EQ(reporting_.callsOf("reportingAddFlow|Status").size(), 0u);
}

TEST_F(DiagsEventManagerTest, StartStopAndCopyStatuses) {
  std::vector<uint8_t> buffer(1024);
  uint32_t copied = 77;
  auto copy = [&](uint8_t* to, uint32_t size, uint32_t* out) {
    return onRpc([&] { return diagsCopyEvents(manager_.get(), 1, to, size, 0, out); });
  };
  EXPECT_EQ(copy(buffer.data(), 1024, &copied), kStatusNotInitialized);  // never started

  uint32_t session = 0;
  EXPECT_EQ(onRpc([&] { return diagsStart(manager_.get(), &session, 0); }), kStatusSuccess);
  EXPECT_NE(session, 0u);
  settleWorker();
  uint32_t again = 5;
  EXPECT_EQ(onRpc([&] { return diagsStart(manager_.get(), &again, 0); }), kStatusWrongState);
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(onRpc([&] { return diagsStop(manager_.get(), session + 1, 0, true); }), kStatusNotActive);
  EXPECT_EQ(manager_->sessionId(), session);

  (void)queuedTypes();
  manager_->postEvent(flow(), 0);
  manager_->postEvent(flow(), 0);
  EXPECT_EQ(copy(buffer.data(), 251, &copied), kStatusSuccess);  // smaller than the oldest record
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(manager_->queueStatistics().events, 2u);
  EXPECT_EQ(copy(nullptr, 1024, &copied), kStatusInvalidArg);
  EXPECT_EQ(copy(buffer.data(), 600, &copied), kStatusSuccess);  // whole records only
  EXPECT_EQ(copied, 504u);
  EXPECT_EQ(manager_->queueStatistics().events, 0u);

  ASSERT_EQ(onRpc([&] { return diagsStop(manager_.get(), session, 0x1234, true); }), kStatusSuccess);
  EXPECT_EQ(copy(buffer.data(), 1024, &copied), makeStatus(0x1234));  // the last stop reason
  EXPECT_EQ(manager_->isActive(), false);
  // The non-waiting stop is queued and reports the posting status.
  const uint32_t next = start();
  EXPECT_EQ(diagsStop(manager_.get(), next, 0, false), kStatusSuccess);
  EXPECT_EQ(manager_->sessionId(), next);
  rpc_.pump();
  EXPECT_EQ(manager_->sessionId(), 0u);
}

TEST_F(DiagsEventManagerTest, ConnectionStatesAreRecordedOnChange) {
  (void)start();
  (void)queuedTypes();
  manager_->connectionStateChanged(3);
  manager_->connectionStateChanged(3);
  EXPECT_EQ(queuedTypes(), (std::vector<uint32_t>{4, 1}));  // the local address, then the state
  const uint32_t session = manager_->sessionId();
  ASSERT_EQ(stop(session), kStatusSuccess);
  // A new session records its first state, but not state 7 (none recorded).
  rpc_.setClientConnectionState(7);
  (void)start();
  EXPECT_EQ(queuedTypes(), (std::vector<uint32_t>{15}));  // the snapshot: no state
  manager_->connectionStateChanged(7);
  manager_->connectionStateChanged(3);
  EXPECT_EQ(queuedTypes(), (std::vector<uint32_t>{4, 1}));
}

TEST_F(DiagsEventManagerTest, TheRuleSetNameIsKeptAcrossSessions) {
  const std::string longName(300, 'r');
  manager_->policyRulesetChanged(longName.c_str(), 1);  // no session: kept, not recorded
  EXPECT_EQ(manager_->lastPolicyRuleset(), std::string(255, 'r'));
  EXPECT_EQ(manager_->queueStatistics().events, 0u);
  (void)start();
  rpc_.pump();  // the snapshot's records reach the bridge
  EXPECT_EQ(reporting_.callsOf("reportingUpdatePolicyRuleset"),
            Strings{"reportingUpdatePolicyRuleset|" + std::string(255, 'r')});
}

TEST_F(DiagsEventManagerTest, TheStartSnapshotInOrder) {
  ClientDevice device;
  device.connectionHandle = 5;
  rpc_.currentDevice = &device;
  rpc_.setClientConnectionState(3);
  hvx_.connectionMib = [](uint32_t handle, void* buffer) -> uint32_t {
    std::memset(buffer, 0, kDiagsStatisticsRecordSize);
    return handle == 5 ? 1 : 0;
  };
  manager_->policyRulesetChanged("Corporate", 1);
  (void)start();
  // The state (its statistics and local address first), the statistics,
  // the rule set.
  EXPECT_EQ(queuedTypes(), (std::vector<uint32_t>{3, 4, 1, 3, 15}));
  rpc_.currentDevice = nullptr;
}

TEST_F(DiagsEventManagerTest, TheUpdateEverySixtySeconds) {
  ClientDevice device;
  device.connectionHandle = 5;
  rpc_.currentDevice = &device;
  std::atomic<int> reads{0};
  hvx_.connectionMib = [&reads](uint32_t, void* buffer) -> uint32_t {
    ++reads;
    std::memset(buffer, 0, kDiagsStatisticsRecordSize);
    return 1;
  };
  const uint32_t session = start();
  (void)queuedTypes();
  reads = 0;
  advanceMs(59000);
  rpc_.pump();
  settleWorker();
  EXPECT_EQ(reads.load(), 0);
  for (int minute = 1; minute <= 2; ++minute) {
    advanceMs(minute == 1 ? 1000 : 60000);
    rpc_.pump();  // the timer's work item: posts the update, re-arms
    settleWorker();
    EXPECT_EQ(reads.load(), minute);
  }
  rpc_.pump();
  EXPECT_EQ(reporting_.callsOf("reportingAddSessionStats").size(), 2u);
  ASSERT_EQ(stop(session), kStatusSuccess);
  advanceMs(120000);
  rpc_.pump();
  settleWorker();
  EXPECT_EQ(reads.load(), 2);  // not re-armed after the stop
  rpc_.currentDevice = nullptr;
}

TEST_F(DiagsEventManagerTest, SettingsAndWhatTheFlowCodeReads) {
  EXPECT_FALSE(manager_->isFlowCollectionActive());  // no session
  (void)start();
  (void)queuedTypes();
  EXPECT_TRUE(manager_->isFlowCollectionActive());
  manager_->setDataFlowCollection(0);
  EXPECT_FALSE(manager_->isFlowCollectionActive());
  manager_->setFlowDataScope(2);  // the policy's mode overrides the settings'
  EXPECT_TRUE(manager_->isFlowCollectionActive());
  manager_->setCollectFlows(false);
  EXPECT_FALSE(manager_->isFlowCollectionActive());
  manager_->setCollectBlockedFlows(true);
  EXPECT_TRUE(manager_->collectBlockedFlows());
  manager_->setReportingInterval(120000);
  EXPECT_EQ(manager_->reportingIntervalMs(), 120000u);
  manager_->settingChanged(24878);
  manager_->reportingPostDynamicSettingsChanged(24878);
  EXPECT_EQ(queuedTypes(), (std::vector<uint32_t>{11}));
  EXPECT_EQ(reporting_.callsOf("reportingPostDynamicSettingsChanged"),
            Strings{"reportingPostDynamicSettingsChanged|24878"});
}

}  // namespace
}  // namespace diags
