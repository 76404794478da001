// DiagsEventManager: the one implementation of the engine's diagnostics
// interface (diags::Notifications). During a diagnostic session it turns each
// notification of the data path into an event record (diags_event_record.h),
// keeps the records oldest first in a queue capped at 1 MiB of event bytes,
// and drains the queue on the engine thread "rpc", where the bridge
// (diags_event_bridge.h) hands each record to reporting, at most 100 records
// per work item. It also keeps the flow-collection settings the flow code
// reads, refreshes the flow and session counters every 60 seconds on one
// worker of the general pool, and takes a snapshot of the engine's state when
// a session starts.
//
// Sessions: the engine host starts one when the engine starts (diagsStart)
// and stops it when the engine stops (diagsStop, reason 0); the first queue
// overflow of the manager's life stops it too (reason 0xD0000008), and a
// stop with a reason other than 0 posts the reporting controller's restart to
// the main queue.
//
// Threads: producers call the interface from any thread. The queue and its
// counters are guarded by one short mutex, never held while a record is
// built, handed to the bridge or freed. Start, stop, copy, drain and the
// timer, suspend and resume bodies run on the engine thread; the waiting
// entry points run their body in place when called on it.
//
// The extension's manager is diagsEventManager() (installed as the engine's
// diagnostics interface at start-up); tests make their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "services/policy/system_events.h"
#include "reporting/diags/diags_event_record.h"
#include "services/diags/diags_notifications.h"
#include "core/timer.h"

namespace diags {

constexpr uint32_t kDiagsQueueLimitBytes = 0x100000;
constexpr uint32_t kDiagsDrainBatch = 100;
constexpr uint32_t kDiagsUpdateIntervalMs = 60000;
constexpr uint32_t kDiagsSignalIntervalMs = 1000;
constexpr uint64_t kDiagsConsumerTimeoutMs = 15000;
constexpr uint32_t kDiagsStopReasonOverflow = 0xD0000008;
constexpr uint32_t kDiagsStopReasonNoConsumer = 0x80000004;
constexpr uint32_t kDiagsNoConnectionState = 7;
constexpr uint64_t kDiagsDefaultReportingIntervalMs = 300000;
constexpr uint32_t kDiagsRulesetCapacity = 256;

class DiagsEventManager final : public Notifications {
 public:
  DiagsEventManager();
  // Resets without the trace.
  ~DiagsEventManager() override;
  DiagsEventManager(const DiagsEventManager&) = delete;
  DiagsEventManager& operator=(const DiagsEventManager&) = delete;

  // --- Notifications ---
  void networkChanged() override;
  FlowEventRecord* createFlowEvent(const char* remoteName, const char16_t* ruleName,
                                   const char16_t* profileName) override;
  void postEvent(FlowEventRecord* record, uint32_t indicate) override;
  bool isFlowCollectionActive() override;
  bool collectBlockedFlows() override;
  uint32_t dataFlowCollection() override;
  uint32_t policyDataFlowCollection() override;
  void policyRulesetChanged(const char* name, uint32_t storeFlag) override;
  void policyConnectorGroups(const PolicyBlob* policy) override;
  void powerStateChanged(uint32_t state) override;
  Status diagsStart(uint64_t* startId) override;
  void diagsStop(uint64_t startId, bool wait) override;
  void setFlowDataScope(uint32_t scope) override;
  void reportingRunDiagnosticTest(const char* comment) override;
  void reportingRunBandwidthTest(const char* comment) override;
  void processImage(uint32_t kind, uint64_t pid, const uint8_t* imageKey, const char* identifier, const char* name,
                    const char* path, const char* extra, const char* version) override;
  void processEnded(uint64_t pid) override;
  void peerAddressChanged(uint64_t connectionIdentity, const SilSockAddress& address, uint64_t value1,
                          uint64_t value2) override;
  void settingChanged(uint32_t settingId) override;
  void reportingPostDynamicSettingsChanged(uint32_t settingId) override;
  void connectionStateChanged(uint32_t state) override;
  void recordCode10(uint32_t value) override;
  void recordCode12(uint32_t value) override;
  void deviceInfoSent(const void* data, uint32_t length) override;
  void userCleared() override;
  void identityChanged(uint32_t kind, uint8_t device, const char* name, uint32_t deviceIndex) override;
  void reportSessionStatistics() override;
  void setCollectFlows(bool on) override;
  void setCollectBlockedFlows(bool on) override;
  void setDataFlowCollection(uint32_t mode) override;
  void setReportingInterval(uint64_t milliseconds) override;

  // --- outside the interface ---
  // Records type 4 with the tunnel's local address.
  void localAddressChanged();
  // The session flag is 1.
  bool isActive() const;
  uint32_t sessionId() const { return sessionId_.load(); }
  uint32_t stopReason() const { return stopReason_.load(); }
  uint64_t reportingIntervalMs() const { return reportingIntervalMs_.load(); }
  bool collectFlows() const { return collectFlows_.load(); }
  struct QueueStatistics {
    uint32_t events;
    uint32_t bytes;
  };
  QueueStatistics queueStatistics();
  // Records over the manager's life: taken into the queue, handed to the
  // bridge, dropped from the queue (a stop, a drain of an earlier session),
  // and refused (the queue was full).
  struct LifetimeCounts {
    uint64_t accepted;
    uint64_t delivered;
    uint64_t dropped;
    uint64_t refused;
  };
  LifetimeCounts lifetimeCounts() const;
  // The rule-set name kept for the start snapshot.
  std::string lastPolicyRuleset();

  // --- the work items' bodies (engine thread) ---
  Status startSession(uint32_t* sessionOut, uint32_t startParameter);
  Status stopSession(uint32_t session, uint32_t reason);
  Status copyEvents(uint8_t* buffer, uint32_t size, uint32_t statisticsFlag, uint32_t* copied);
  void drain(uint32_t session);
  void updateEventsTimerFired(uint32_t session);
  void signalUserTimerFired(uint32_t session);
  void systemSuspended();
  void systemResumed();
  // The periodic update (age > 0) or the start snapshot (age 0), on a worker.
  void updateEvents(uint64_t ageMs);

  // Posts a drain item unless another thread is posting: 0, or the posting
  // or allocation status.
  Status requestDrain();

 private:
  // Record building and queuing.
  void recordValue(DiagsEventType type, uint32_t value);
  void enqueue(DiagsEventRecord* record);
  // Unlinks the head (queue lock held); null when empty.
  DiagsEventRecord* takeHeadLocked();
  void clearQueue();
  void reset(bool trace);
  void postUpdateWork(uint64_t ageMs);
  void scheduleUpdateTimer(uint32_t session);

  static uint32_t onUpdateEventsTimer(void* context, void* session, uint64_t nowMs);
  static uint32_t onSignalUserTimer(void* context, void* session, uint64_t nowMs);
  static void onSystemSuspend(void* context);
  static void onSystemResume(void* context);

  std::atomic<uint64_t> reportingIntervalMs_{kDiagsDefaultReportingIntervalMs};
  uint32_t sessionCounter_;
  std::atomic<uint32_t> sessionId_{0};
  std::atomic<uint32_t> startParameter_{0};
  TimerHandle updateEventsTimer_ = 0;
  TimerHandle signalUserTimer_ = 0;
  std::atomic<uint32_t> lastConnectionState_{kDiagsNoConnectionState};
  std::atomic<bool> collectFlows_{true};
  std::atomic<bool> collectBlockedFlows_{false};
  std::atomic<uint32_t> dataFlowCollection_{kFlowCollectionAll};
  std::atomic<uint32_t> policyDataFlowCollection_{kFlowCollectionNoOverride};
  std::atomic<uint32_t> stopReason_{0};
  std::atomic<bool> suspended_{false};
  SystemEventSubscriber systemEventSubscriber_{};
  bool subscribed_ = false;
  uint32_t tossItemId_;

  std::atomic<uint32_t> queuedCount_{0};
  std::mutex queueLock_;
  DiagsEventRecord* head_ = nullptr;  // oldest
  DiagsEventRecord* tail_ = nullptr;
  // Records at the head queued before the running session started: a drain
  // of an earlier session drops only these.
  uint32_t staleEvents_ = 0;
  std::atomic<uint32_t> indicatePermit_{1};
  std::atomic<uint64_t> signalTime_{0};
  bool overflowReportPending_ = true;
  uint32_t peakQueuedBytes_ = 0;
  uint32_t queuedBytes_ = 0;
  uint32_t peakQueuedEvents_ = 0;
  uint32_t queuedEvents_ = 0;
  uint64_t totalBytes_ = 0;
  uint64_t totalEvents_ = 0;

  std::atomic<uint64_t> acceptedCount_{0};
  std::atomic<uint64_t> deliveredCount_{0};
  std::atomic<uint64_t> droppedCount_{0};
  std::atomic<uint64_t> refusedCount_{0};

  std::mutex rulesetLock_;
  char lastPolicyRuleset_[kDiagsRulesetCapacity] = {};
};

// The extension's manager, made on first use and never destroyed (the
// engine host stops its session before the heaps go).
DiagsEventManager& diagsEventManager();

// --- entry points ---
// Runs a start on the engine thread and waits: 0 with the new session
// identifier, 0x80000011 while a session runs, 0x80000001 without memory,
// 0x80000012 without a wait event, or the engine thread's refusal. The out
// value is 0 unless the start succeeded. Trace 10606.
Status diagsStart(DiagsEventManager* manager, uint32_t* sessionId, uint32_t startParameter);
// With `wait`: runs the stop and waits (0, or 0x8000000D for a session that is
// not the running one); without: queues it and returns the posting status.
// Trace 10607.
Status diagsStop(DiagsEventManager* manager, uint32_t sessionId, uint32_t reason, bool wait);
// Copies whole records, oldest first, into the buffer (see copyEvents).
// Trace 10608 for a status other than 0.
Status diagsCopyEvents(DiagsEventManager* manager, uint32_t sessionId, uint8_t* buffer, uint32_t size,
                       uint32_t statisticsFlag, uint32_t* copied);
// The session's virtual address of the family (2 or 23) with the port
// cleared; the zero IPv4 address and the failure otherwise.
Status diagsGetVirtualAddress(uint16_t family, SilAddress* out, uint32_t minimumScope);
// The timer service's tick in milliseconds; 0 while it does not run.
uint64_t getTickCount();

}  // namespace diags
