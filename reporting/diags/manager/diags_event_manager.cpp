// The manager's queue, sessions and work items. Lock rules: queueLock_
// guards the list, its counters and staleEvents_; it is taken for single list
// operations only, never across building, bridging or freeing a record, and
// no other lock is taken under it. rulesetLock_ guards the kept rule-set
// name. Everything else is a single atomic word, or state of the engine
// thread (timers, the subscriber, the session counter).
#include "reporting/diags/manager/diags_event_manager.h"

#include <cstring>
#include <new>

#include "services/hvx/hvx_services.h"
#include "platform/dispatch/dispatch.h"
#include "services/policy/policy_blob.h"
#include "services/policy/policy_services.h"
#include "policy/store/policy_store.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"
#include "session/settings/session_policy.h"
#include "proxy/flow/flow_table.h"
#include "reporting/diags/manager/diags_event_bridge.h"
#include "reporting/diags/manager/diags_events.h"
#include "core/packet_queue.h"
#include "core/platform_core.h"
#include "core/time_functions.h"
#include "core/worker_pool_work.h"
#include "base/text/bounded_string.h"

namespace diags {
namespace {

constexpr uint32_t kGeneralPool = 0;

void* sessionWord(uint32_t session) { return reinterpret_cast<void*>(static_cast<uintptr_t>(session)); }
uint32_t sessionOf(void* word) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(word)); }

SilAddress zeroIpv4() {
  SilAddress a{};
  a.m_address.head.addr_family = kSilFamilyIpv4;
  return a;
}

const ReportingEntryPoints* entryPoints() { return reportingEntryPoints(); }

void postRestartReporting() {
  auto restart = [] {
    if (const ReportingEntryPoints* e = entryPoints(); e && e->restartReporting) e->restartReporting();
  };
  if (krv::dispatch::Dispatcher* d = krv::dispatch::processDispatcher()) {
    if (krv::dispatch::QueuePtr main = d->mainQueue(); main && main->async(restart) == kStatusSuccess) return;
  }
  restart();
}

// --- work items of the engine thread ---------------------------------------------------------
// Each carries an engine request block whose completion routine runs it.
class DiagsWork {
 public:
  explicit DiagsWork(DiagsEventManager* manager) : manager_(manager) {
    block_.requestCode = kRpcRequestCallRoutine;
    block_.completion = &DiagsWork::complete;
    block_.completionContext = this;
  }
  virtual ~DiagsWork() = default;
  DiagsWork(const DiagsWork&) = delete;
  DiagsWork& operator=(const DiagsWork&) = delete;

  // Posts to the engine thread; on failure the caller still owns the item.
  virtual Status submit() { return rpcQueueRequest(&block_, 0); }
  // Runs the item; nonzero: the completion routine deletes it.
  virtual uint32_t execute() = 0;

 protected:
  DiagsEventManager* manager_;

 private:
  static Status complete(void* context, Status) {
    auto* work = static_cast<DiagsWork*>(context);
    if (work->execute() != 0) delete work;
    return kStatusSuccess;
  }
  RequestBlock block_{};
};

// A work item whose submitter waits for its result; the submitter deletes it.
class SyncWork : public DiagsWork {
 public:
  explicit SyncWork(DiagsEventManager* manager) : DiagsWork(manager) {
    eventReady_ = succeeded(palEventInit(&done_, 0));
  }
  ~SyncWork() override {
    if (eventReady_) palEventDestroy(&done_);
  }
  Status submit() override {
    if (!eventReady_) return kStatusNotInitialized;
    const Status posted = DiagsWork::submit();
    if (failed(posted)) return posted;
    palEventWait(&done_, nullptr);
    return result_;
  }
  uint32_t execute() override {
    result_ = body();
    palEventSet(&done_);  // the submitter owns the item from here
    return 0;
  }
  // Runs in place: for a caller that already is the engine thread.
  Status runHere() { return body(); }

 protected:
  virtual Status body() = 0;

 private:
  PAL::Event done_{};
  bool eventReady_ = false;
  Status result_ = kStatusSuccess;
};

class StartWork final : public SyncWork {
 public:
  StartWork(DiagsEventManager* m, uint32_t parameter) : SyncWork(m), parameter_(parameter) {}
  uint32_t session = 0;

 protected:
  Status body() override { return manager_->startSession(&session, parameter_); }

 private:
  uint32_t parameter_;
};

class StopWork final : public SyncWork {
 public:
  StopWork(DiagsEventManager* m, uint32_t session, uint32_t reason) : SyncWork(m), session_(session), reason_(reason) {}

 protected:
  Status body() override { return manager_->stopSession(session_, reason_); }

 private:
  uint32_t session_;
  uint32_t reason_;
};

class CopyEventsWork final : public SyncWork {
 public:
  CopyEventsWork(DiagsEventManager* m, uint8_t* buffer, uint32_t size, uint32_t statistics, uint32_t* copied)
      : SyncWork(m), buffer_(buffer), size_(size), statistics_(statistics), copied_(copied) {}

 protected:
  Status body() override { return manager_->copyEvents(buffer_, size_, statistics_, copied_); }

 private:
  uint8_t* buffer_;
  uint32_t size_;
  uint32_t statistics_;
  uint32_t* copied_;
};

class StopAsyncWork final : public DiagsWork {
 public:
  StopAsyncWork(DiagsEventManager* m, uint32_t session, uint32_t reason)
      : DiagsWork(m), session_(session), reason_(reason) {}
  uint32_t execute() override {
    manager_->stopSession(session_, reason_);
    return 1;
  }

 private:
  uint32_t session_;
  uint32_t reason_;
};

class SystemSuspendWork final : public DiagsWork {
 public:
  using DiagsWork::DiagsWork;
  uint32_t execute() override {
    manager_->systemSuspended();
    return 1;
  }
};

class SystemResumeWork final : public DiagsWork {
 public:
  using DiagsWork::DiagsWork;
  uint32_t execute() override {
    manager_->systemResumed();
    return 1;
  }
};

class UpdateEventsTimerWork final : public DiagsWork {
 public:
  UpdateEventsTimerWork(DiagsEventManager* m, uint32_t session) : DiagsWork(m), session_(session) {}
  uint32_t execute() override {
    manager_->updateEventsTimerFired(session_);
    return 1;
  }

 private:
  uint32_t session_;
};

class SignalUserTimerWork final : public DiagsWork {
 public:
  SignalUserTimerWork(DiagsEventManager* m, uint32_t session) : DiagsWork(m), session_(session) {}
  uint32_t execute() override {
    manager_->signalUserTimerFired(session_);
    return 1;
  }

 private:
  uint32_t session_;
};

class IndicateEventsWork final : public DiagsWork {
 public:
  IndicateEventsWork(DiagsEventManager* m, uint32_t session) : DiagsWork(m), session_(session) {}
  uint32_t execute() override {
    manager_->drain(session_);
    return 1;
  }

 private:
  uint32_t session_;
};

// Posts an item that deletes itself; deletes it when the engine thread refuses it.
template <class Work, class... Args>
Status postWork(DiagsEventManager* manager, Args... args) {
  auto* work = new (std::nothrow) Work(manager, args...);
  if (!work) return kStatusNoMemory;
  const Status posted = work->submit();
  if (failed(posted)) delete work;
  return posted;
}

// The periodic update and the start snapshot, on a worker of the general pool.
class TossUpdateEventsWork final : public TossWork {
 public:
  TossUpdateEventsWork(DiagsEventManager* manager, uint64_t ageMs) : manager_(manager), ageMs_(ageMs) {}
  bool run() override {
    manager_->updateEvents(ageMs_);
    return true;
  }

 private:
  DiagsEventManager* manager_;
  uint64_t ageMs_;
};

}  // namespace

// --- construction ----------------------------------------------------------------------------

DiagsEventManager::DiagsEventManager()
    : sessionCounter_(static_cast<uint32_t>(rtRealtimeMs())), tossItemId_(tossNewItemId(kGeneralPool)) {
  systemEventSubscriber_.callbacks[0] = &DiagsEventManager::onSystemSuspend;
  systemEventSubscriber_.callbacks[1] = &DiagsEventManager::onSystemResume;
}

DiagsEventManager::~DiagsEventManager() { reset(false); }

DiagsEventManager& diagsEventManager() {
  static DiagsEventManager& manager = *new DiagsEventManager;
  return manager;
}

bool DiagsEventManager::isActive() const { return vpnDiagsEventsActive() == 1; }

// --- the queue ---------------------------------------------------------------------------------

DiagsEventRecord* DiagsEventManager::takeHeadLocked() {
  DiagsEventRecord* record = head_;
  if (!record) return nullptr;
  head_ = record->next;
  if (head_) {
    head_->prev = nullptr;
  } else {
    tail_ = nullptr;
  }
  record->next = record->prev = record;
  queuedCount_.fetch_sub(1);
  const uint32_t length = diagsEventHeader(record)->totalLength;
  queuedBytes_ -= length;
  queuedEvents_ -= 1;
  if (staleEvents_ > 0) --staleEvents_;
  return record;
}

void DiagsEventManager::enqueue(DiagsEventRecord* record) {
  if (!record) return;
  const uint32_t length = diagsEventHeader(record)->totalLength;
  bool stop = false;
  uint32_t events = 0;
  uint32_t bytes = 0;
  {
    std::lock_guard<std::mutex> g(queueLock_);
    const uint64_t b = uint64_t{queuedBytes_} + length;
    const uint32_t n = queuedEvents_ + 1;
    if (b <= kDiagsQueueLimitBytes) {
      queuedBytes_ = static_cast<uint32_t>(b);
      queuedEvents_ = n;
      totalBytes_ += length;
      totalEvents_ += 1;
      if (queuedBytes_ > peakQueuedBytes_) peakQueuedBytes_ = queuedBytes_;
      if (queuedEvents_ > peakQueuedEvents_) peakQueuedEvents_ = queuedEvents_;
      record->next = nullptr;
      record->prev = tail_;
      if (tail_) {
        tail_->next = record;
      } else {
        head_ = record;
      }
      tail_ = record;
      queuedCount_.fetch_add(1);
      acceptedCount_.fetch_add(1);
      return;
    }
    if (overflowReportPending_) {
      overflowReportPending_ = false;
      stop = true;
      events = n;
      bytes = b > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(b);
    }
  }
  refusedCount_.fetch_add(1);
  diagsFreeRecord(record);
  if (stop) {
    const uint32_t session = sessionId_.load();
    ::diags::diagsStop(this, session, kDiagsStopReasonOverflow, false);
    krv::evt::report(EV_ZAN_DIAG_BUFFER_OVERFLOW, kEvtLevelDebug, session, events, bytes, kDiagsQueueLimitBytes);
  }
}

void DiagsEventManager::clearQueue() {
  for (;;) {
    DiagsEventRecord* record;
    {
      std::lock_guard<std::mutex> g(queueLock_);
      record = takeHeadLocked();
    }
    if (!record) break;
    droppedCount_.fetch_add(1);
    diagsFreeRecord(record);
  }
  std::lock_guard<std::mutex> g(queueLock_);
  queuedEvents_ = queuedBytes_ = peakQueuedEvents_ = peakQueuedBytes_ = 0;
  totalEvents_ = totalBytes_ = 0;
  staleEvents_ = 0;
}

DiagsEventManager::QueueStatistics DiagsEventManager::queueStatistics() {
  std::lock_guard<std::mutex> g(queueLock_);
  return QueueStatistics{queuedEvents_, queuedBytes_};
}

Status DiagsEventManager::requestDrain() {
  uint32_t permitted = 1;
  if (!indicatePermit_.compare_exchange_strong(permitted, 0)) return kStatusSuccess;
  const Status result = postWork<IndicateEventsWork>(this, sessionId_.load());
  indicatePermit_.store(1);
  return failed(result) ? result : kStatusSuccess;
}

void DiagsEventManager::drain(uint32_t session) {
  const uint32_t current = sessionId_.load();
  if (current == 0 || current != session) {
    if (current == 0) {
      clearQueue();
      return;
    }
    // A drain of an earlier session: only what was queued before the
    // running session started goes.
    for (;;) {
      DiagsEventRecord* record = nullptr;
      {
        std::lock_guard<std::mutex> g(queueLock_);
        if (staleEvents_ > 0) record = takeHeadLocked();
      }
      if (!record) break;
      droppedCount_.fetch_add(1);
      diagsFreeRecord(record);
    }
    return;
  }
  uint32_t delivered = 0;
  uint64_t bytes = 0;
  bool batchLimit = false;
  for (bool more = true; more;) {
    more = false;
    for (;;) {
      DiagsEventRecord* record;
      {
        std::lock_guard<std::mutex> g(queueLock_);
        record = takeHeadLocked();
      }
      if (!record) break;
      bytes += diagsEventHeader(record)->totalLength;
      bridgeDiagsEvent(this, record);
      deliveredCount_.fetch_add(1);
      diagsFreeRecord(record);
      if (++delivered >= kDiagsDrainBatch && queuedCount_.load() != 0) {
        indicatePermit_.store(1);
        batchLimit = true;
        break;
      }
    }
    if (batchLimit) break;
    indicatePermit_.store(1);
    uint32_t permitted = 1;
    if (queuedCount_.load() != 0 && indicatePermit_.compare_exchange_strong(permitted, 0)) more = true;
  }
  uint32_t remaining;
  {
    std::lock_guard<std::mutex> g(queueLock_);
    remaining = queuedBytes_;
  }
  krv::evt::report(EV_ZAN_DIAG_MANAGER_PROCESS_EVENT, kEvtLevelDebug, session, delivered,
                   static_cast<uint32_t>(bytes), remaining);
  if (batchLimit) requestDrain();
}

// --- recording ---------------------------------------------------------------------------------

void DiagsEventManager::recordValue(DiagsEventType type, uint32_t value) {
  if (!isActive()) return;
  DiagsEventBuilder builder(type, sizeof(DiagsValueEvent));
  DiagsEventRecord* record = builder.build();
  if (!record) return;
  diagsPayload<DiagsValueEvent>(record)->value = value;
  enqueue(record);
  requestDrain();
}

void DiagsEventManager::localAddressChanged() {
  if (!isActive()) return;
  SilAddress address = zeroIpv4();
  SilSockAddress server{};
  SilSockAddress local{};
  if (succeeded(clientGetPeerAddresses(&server, &local)) && local.m_address.ipv4.addr_family != kSilFamilyNone) {
    std::memcpy(&address, &local, sizeof address);
    address.m_address.ipv4.pad = 0;
  }
  DiagsEventBuilder builder(DiagsEventType::LocalAddress, sizeof(DiagsLocalAddressEvent));
  DiagsEventRecord* record = builder.build();
  if (!record) return;
  diagsPayload<DiagsLocalAddressEvent>(record)->address = address;
  enqueue(record);
  requestDrain();
}

void DiagsEventManager::networkChanged() { localAddressChanged(); }

void DiagsEventManager::peerAddressChanged(uint64_t, const SilSockAddress&, uint64_t, uint64_t) {
  localAddressChanged();
}

void DiagsEventManager::processImage(uint32_t kind, uint64_t pid, const uint8_t* imageKey, const char* identifier,
                                     const char* name, const char* path, const char* extra, const char* version) {
  if (!isActive()) return;
  if (kind != static_cast<uint32_t>(DiagsEventType::ApplicationSeen) &&
      kind != static_cast<uint32_t>(DiagsEventType::ApplicationUpdated)) {
    return;
  }
  DiagsEventBuilder builder(static_cast<DiagsEventType>(kind), sizeof(DiagsApplicationEvent));
  for (const char* text : {identifier, name, path, extra, version}) builder.addText(text);
  DiagsEventRecord* record = builder.build();
  if (!record) return;
  auto* p = diagsPayload<DiagsApplicationEvent>(record);
  p->unused = 0;
  p->pid = pid;
  if (imageKey) {
    std::memcpy(p->imageId, imageKey, sizeof p->imageId);
  } else {
    std::memset(p->imageId, 0, sizeof p->imageId);
  }
  enqueue(record);
  requestDrain();
}

void DiagsEventManager::processEnded(uint64_t pid) {
  if (!isActive()) return;
  DiagsEventBuilder builder(DiagsEventType::ProcessExit, sizeof(DiagsProcessExitEvent));
  DiagsEventRecord* record = builder.build();
  if (!record) return;
  auto* p = diagsPayload<DiagsProcessExitEvent>(record);
  p->unused = 0;
  p->pid = pid;
  enqueue(record);
  requestDrain();
}

void DiagsEventManager::powerStateChanged(uint32_t state) { recordValue(DiagsEventType::SleepState, state); }
void DiagsEventManager::settingChanged(uint32_t settingId) { recordValue(DiagsEventType::SettingChanged, settingId); }
void DiagsEventManager::recordCode10(uint32_t value) { recordValue(DiagsEventType::Code10, value); }
void DiagsEventManager::recordCode12(uint32_t value) { recordValue(DiagsEventType::Code12, value); }

void DiagsEventManager::connectionStateChanged(uint32_t state) {
  if (!isActive() || state == lastConnectionState_.load()) return;
  reportSessionStatistics();
  localAddressChanged();
  lastConnectionState_.store(state);
  uint8_t version[12] = {};
  uint32_t reason = 0;
  SilAddress address = zeroIpv4();
  ClientDevice* device = clientCurrentDevice();
  if (device) std::memcpy(version, device->serverVersion, sizeof version);
  if (state == 0 || state == 2 || state == 5 || state == 7) {
    reason = device ? device->disconnectReason : 0;
  } else if (failed(diagsGetVirtualAddress(kSilFamilyIpv4, &address, 3))) {
    diagsGetVirtualAddress(kSilFamilyIpv6, &address, 3);
  }
  DiagsEventBuilder builder(DiagsEventType::ConnectionStateChange, sizeof(DiagsConnectionStateEvent));
  DiagsEventRecord* record = builder.build();
  if (!record) return;
  auto* p = diagsPayload<DiagsConnectionStateEvent>(record);
  p->state = state;
  std::memcpy(p->serverVersion, version, sizeof version);
  p->disconnectReason = reason;
  p->virtualAddress = address;
  enqueue(record);
  requestDrain();
}

void DiagsEventManager::deviceInfoSent(const void* data, uint32_t length) {
  if (!isActive()) return;
  DiagsEventBuilder builder(DiagsEventType::DeviceInfo, sizeof(DiagsEventHeader));
  builder.addBlob(data, length);
  DiagsEventRecord* record = builder.build();
  if (!record) return;
  enqueue(record);
  requestDrain();
}

void DiagsEventManager::userCleared() {
  if (!isActive()) return;
  DiagsEventBuilder builder(DiagsEventType::UserCleared, sizeof(DiagsEventHeader));
  DiagsEventRecord* record = builder.build();
  if (!record) return;
  enqueue(record);
  requestDrain();
}

void DiagsEventManager::identityChanged(uint32_t kind, uint8_t device, const char* name, uint32_t deviceIndex) {
  if (!isActive()) return;
  DiagsEventBuilder builder(DiagsEventType::Identity, sizeof(DiagsIdentityEvent));
  builder.addText(name);
  DiagsEventRecord* record = builder.build();
  if (!record) return;
  auto* p = diagsPayload<DiagsIdentityEvent>(record);
  p->kind = kind;
  p->device = device;
  std::memset(p->unused, 0, sizeof p->unused);
  p->deviceIndex = deviceIndex;
  enqueue(record);
  requestDrain();
}

void DiagsEventManager::reportSessionStatistics() {
  if (!isActive()) return;
  // The session core keeps one client device, the current one (index 0);
  // the identifier unit's short connection is not the tunnel session.
  ClientDevice* device = clientCurrentDevice();
  if (!device || device->connectionHandle == 0) return;
  uint8_t statistics[kDiagsStatisticsRecordSize];
  if (hvxGetConnectionMib(device->connectionHandle, statistics) != 1) return;
  DiagsEventBuilder builder(DiagsEventType::SessionStatistics, sizeof(DiagsSessionStatisticsEvent));
  DiagsEventRecord* record = builder.build();
  if (!record) return;
  auto* p = diagsPayload<DiagsSessionStatisticsEvent>(record);
  p->deviceIndex = 0;
  std::memcpy(p->statistics, statistics, sizeof statistics);
  enqueue(record);
  requestDrain();
}

void DiagsEventManager::policyRulesetChanged(const char* name, uint32_t storeFlag) {
  std::string kept;
  {
    std::lock_guard<std::mutex> g(rulesetLock_);
    if (storeFlag) palStrCopy(lastPolicyRuleset_, sizeof lastPolicyRuleset_, name ? name : "");
    kept = lastPolicyRuleset_;
  }
  if (!isActive()) return;
  DiagsEventBuilder builder(DiagsEventType::PolicyRuleset, sizeof(DiagsEventHeader));
  builder.addText(kept.c_str());
  DiagsEventRecord* record = builder.build();
  if (!record) return;
  enqueue(record);
  requestDrain();
}

DiagsEventManager::LifetimeCounts DiagsEventManager::lifetimeCounts() const {
  return LifetimeCounts{acceptedCount_.load(), deliveredCount_.load(), droppedCount_.load(), refusedCount_.load()};
}

std::string DiagsEventManager::lastPolicyRuleset() {
  std::lock_guard<std::mutex> g(rulesetLock_);
  return lastPolicyRuleset_;
}

void DiagsEventManager::policyConnectorGroups(const PolicyBlob* policy) {
  if (!isActive() || !policy) return;
  bool any = false;
  for (const PolicyConnectorGroup& entry : policyArray<PolicyConnectorGroup>(policy, policy->connectorGroups)) {
    uint16_t index = 0;
    if (failed(getConnectorGroupIndex(entry.id, &index, false)) || index == 0) continue;
    const std::string name(policyText8(policy, entry.name));
    DiagsEventBuilder builder(DiagsEventType::ConnectorGroup, sizeof(DiagsConnectorGroupEvent));
    builder.addText(name.c_str());
    DiagsEventRecord* record = builder.build();
    if (!record) continue;
    auto* p = diagsPayload<DiagsConnectorGroupEvent>(record);
    p->index = index;
    std::memcpy(p->groupId, &entry.id, sizeof p->groupId);
    enqueue(record);
    any = true;
  }
  if (any) requestDrain();
}

FlowEventRecord* DiagsEventManager::createFlowEvent(const char* remoteName, const char16_t* ruleName,
                                                    const char16_t* profileName) {
  DiagsEventBuilder builder(DiagsEventType::Flow, kDiagsFlowEventFixedLength);
  builder.addText(remoteName);
  builder.addText(ruleName);
  builder.addText(profileName);
  DiagsEventRecord* record = builder.build();
  return record ? diagsPayload<FlowEventRecord>(record) : nullptr;
}

void DiagsEventManager::postEvent(FlowEventRecord* record, uint32_t indicate) {
  if (record) enqueue(diagsRecordOfEvent(record));
  if (indicate) requestDrain();
}

// --- settings ------------------------------------------------------------------------------------

bool DiagsEventManager::isFlowCollectionActive() {
  const uint32_t policyMode = policyDataFlowCollection_.load();
  const uint32_t mode = policyMode != kFlowCollectionNoOverride ? policyMode : dataFlowCollection_.load();
  return collectFlows_.load() && mode != 0 && isActive();
}
bool DiagsEventManager::collectBlockedFlows() { return collectBlockedFlows_.load(); }
uint32_t DiagsEventManager::dataFlowCollection() { return dataFlowCollection_.load(); }
uint32_t DiagsEventManager::policyDataFlowCollection() { return policyDataFlowCollection_.load(); }
void DiagsEventManager::setCollectFlows(bool on) { collectFlows_.store(on); }
void DiagsEventManager::setCollectBlockedFlows(bool on) { collectBlockedFlows_.store(on); }
void DiagsEventManager::setDataFlowCollection(uint32_t mode) { dataFlowCollection_.store(mode); }
void DiagsEventManager::setFlowDataScope(uint32_t scope) { policyDataFlowCollection_.store(scope); }
void DiagsEventManager::setReportingInterval(uint64_t milliseconds) { reportingIntervalMs_.store(milliseconds); }

// --- reporting's own calls, forwarded ------------------------------------------------------------

void DiagsEventManager::reportingPostDynamicSettingsChanged(uint32_t settingId) {
  if (const ReportingEntryPoints* e = entryPoints(); e && e->reportingPostDynamicSettingsChanged) {
    e->reportingPostDynamicSettingsChanged(settingId);
  }
}
void DiagsEventManager::reportingRunDiagnosticTest(const char* comment) {
  if (const ReportingEntryPoints* e = entryPoints(); e && e->reportingRunDiagnosticTest) {
    e->reportingRunDiagnosticTest(comment);
  }
}
void DiagsEventManager::reportingRunBandwidthTest(const char* comment) {
  if (const ReportingEntryPoints* e = entryPoints(); e && e->reportingRunBandwidthTest) {
    e->reportingRunBandwidthTest(comment);
  }
}

// --- sessions --------------------------------------------------------------------------------------

Status DiagsEventManager::diagsStart(uint64_t* startId) {
  uint32_t session = 0;
  const Status status = ::diags::diagsStart(this, &session, 0);
  if (startId) *startId = session;
  return status;
}

void DiagsEventManager::diagsStop(uint64_t startId, bool wait) {
  ::diags::diagsStop(this, static_cast<uint32_t>(startId), 0, wait);
}

void DiagsEventManager::scheduleUpdateTimer(uint32_t session) {
  tmrSchedule(&updateEventsTimer_, &DiagsEventManager::onUpdateEventsTimer, this, sessionWord(session),
              kDiagsUpdateIntervalMs, kTimerReschedule);
}

void DiagsEventManager::postUpdateWork(uint64_t ageMs) {
  auto* work = new (std::nothrow) TossUpdateEventsWork(this, ageMs);
  if (!work) return;
  tossInitItem(&work->item, tossWorkDispatch, work, tossItemId_);
  if (failed(tossPostItem(&work->item, 0))) delete work;
}

Status DiagsEventManager::startSession(uint32_t* sessionOut, uint32_t startParameter) {
  if (isActive() || sessionId_.load() != 0) return kStatusWrongState;
  stopReason_.store(0);
  if (++sessionCounter_ == 0) sessionCounter_ = 1;
  const uint32_t session = sessionCounter_;
  {
    std::lock_guard<std::mutex> g(queueLock_);
    staleEvents_ = queuedEvents_;  // queued without this session
  }
  sessionId_.store(session);
  if (sessionOut) *sessionOut = session;
  startParameter_.store(startParameter);
  vpnSetDiagsEventsActive(1);
  scheduleUpdateTimer(session);
  systemEventRegister(&systemEventSubscriber_, this);
  subscribed_ = true;
  postUpdateWork(0);
  return kStatusSuccess;
}

Status DiagsEventManager::stopSession(uint32_t session, uint32_t reason) {
  const uint32_t current = sessionId_.load();
  if (current == 0 || current != session) return kStatusNotActive;
  stopReason_.store(reason);
  if (reason != 0) {
    krv::evt::report(EV_DATAPIPE_RESTART_ON_ERROR, kEvtLevelWarning, reason);
    postRestartReporting();
  }
  reset(true);
  return kStatusSuccess;
}

void DiagsEventManager::reset(bool trace) {
  if (subscribed_) {
    systemEventUnregister(&systemEventSubscriber_);
    subscribed_ = false;
  }
  tmrCancel(&updateEventsTimer_, &DiagsEventManager::onUpdateEventsTimer, this);
  tmrCancel(&signalUserTimer_, &DiagsEventManager::onSignalUserTimer, this);
  const uint32_t old = sessionId_.exchange(0);
  if (old != 0) vpnSetDiagsEventsActive(0);
  startParameter_.store(0);
  lastConnectionState_.store(kDiagsNoConnectionState);
  signalTime_.store(0);
  indicatePermit_.store(1);
  if (trace && evtEnabled(199, kEvtLevelDebug)) {
    uint32_t events, bytes, peak;
    uint64_t totalEvents, totalBytes;
    {
      std::lock_guard<std::mutex> g(queueLock_);
      events = queuedEvents_;
      bytes = queuedBytes_;
      peak = peakQueuedBytes_;
      totalEvents = totalEvents_;
      totalBytes = totalBytes_;
    }
    krv::evt::report(EV_ZAN_DIAG_MANAGER_SESSION_STATS, kEvtLevelDebug, old, events, bytes, totalEvents, totalBytes,
                     peak);
  }
  clearQueue();
}

Status DiagsEventManager::copyEvents(uint8_t* buffer, uint32_t size, uint32_t statisticsFlag, uint32_t* copied) {
  const uint32_t session = sessionId_.load();
  if (session == 0) {
    const uint32_t reason = stopReason_.load();
    return reason != 0 ? makeStatus(reason) : kStatusNotInitialized;
  }
  if (statisticsFlag == 1) reportSessionStatistics();
  Status status = kStatusSuccess;
  if (!buffer || !copied || size == 0) {
    status = kStatusInvalidArg;
  } else {
    *copied = 0;
    uint32_t count = 0;
    uint32_t remaining = 0;
    for (;;) {
      DiagsEventRecord* record = nullptr;
      {
        std::lock_guard<std::mutex> g(queueLock_);
        if (head_ && uint64_t{*copied} + diagsEventHeader(head_)->totalLength <= size) record = takeHeadLocked();
        if (!record) remaining = queuedBytes_;
      }
      if (!record) break;
      const uint32_t length = diagsEventHeader(record)->totalLength;
      std::memcpy(buffer + *copied, diagsEventBytes(record), length);
      *copied += length;
      ++count;
      deliveredCount_.fetch_add(1);
      diagsFreeRecord(record);
    }
    tmrCancel(&signalUserTimer_, &DiagsEventManager::onSignalUserTimer, this);
    if (count > 0) {
      krv::evt::report(EV_ZAN_DIAG_MANAGER_GET_BLOBS, kEvtLevelDebug, session, count, *copied, remaining);
    }
  }
  signalTime_.store(0);
  indicatePermit_.store(1);
  return status;
}

// --- timers, sleep and wake, the update ----------------------------------------------------------

uint32_t DiagsEventManager::onUpdateEventsTimer(void* context, void* session, uint64_t) {
  postWork<UpdateEventsTimerWork>(static_cast<DiagsEventManager*>(context), sessionOf(session));
  return 0;
}

void DiagsEventManager::updateEventsTimerFired(uint32_t session) {
  const uint32_t current = sessionId_.load();
  if (current == 0 || current != session) return;
  postUpdateWork(reportingIntervalMs_.load());
  scheduleUpdateTimer(session);
}

uint32_t DiagsEventManager::onSignalUserTimer(void* context, void* session, uint64_t) {
  postWork<SignalUserTimerWork>(static_cast<DiagsEventManager*>(context), sessionOf(session));
  return 0;
}

// The consumer watchdog: acts only for a session started with a nonzero
// parameter once a consumer was signalled; nothing in this system signals
// one, so it stays unarmed.
void DiagsEventManager::signalUserTimerFired(uint32_t session) {
  const uint32_t current = sessionId_.load();
  const uint64_t signalled = signalTime_.load();
  if (current == 0 || current != session || startParameter_.load() == 0 || signalled == 0 || suspended_.load()) {
    return;
  }
  const uint64_t now = getTickCount();
  if (now - signalled < kDiagsConsumerTimeoutMs) {
    tmrSchedule(&signalUserTimer_, &DiagsEventManager::onSignalUserTimer, this, sessionWord(session),
                kDiagsSignalIntervalMs, kTimerReschedule);
    return;
  }
  krv::evt::report(EV_ZAN_DIAG_SESSION_TIMEOUT, kEvtLevelInfo, session, signalled, now, now - signalled);
  ::diags::diagsStop(this, session, kDiagsStopReasonNoConsumer, false);
}

void DiagsEventManager::onSystemSuspend(void* context) {
  postWork<SystemSuspendWork>(static_cast<DiagsEventManager*>(context));
}
void DiagsEventManager::onSystemResume(void* context) {
  postWork<SystemResumeWork>(static_cast<DiagsEventManager*>(context));
}
void DiagsEventManager::systemSuspended() { suspended_.store(true); }
void DiagsEventManager::systemResumed() {
  signalTime_.store(0);
  suspended_.store(false);
}

void DiagsEventManager::updateEvents(uint64_t ageMs) {
  if (ageMs != 0) {
    reportSessionStatistics();
    if (auto table = vpn::proxy::flowTable()) table->postDiagnosticsStatus(static_cast<int64_t>(ageMs));
    return;
  }
  policyReportPushedPolicies();
  connectionStateChanged(clientGetConnectionState());
  reportSessionStatistics();
  policyRulesetChanged(lastPolicyRuleset().c_str(), 0);
  sessionReportIdentities();
  appTableAnnounceAll();
  if (auto table = vpn::proxy::flowTable()) table->resetDiagnostics();
}

// --- entry points ----------------------------------------------------------------------------------

Status diagsStart(DiagsEventManager* manager, uint32_t* sessionId, uint32_t startParameter) {
  if (!manager) return kStatusInvalidArg;
  auto* work = new (std::nothrow) StartWork(manager, startParameter);
  if (!work) {
    krv::evt::report(EV_ZAN_DIAG_MANAGER_START, kEvtLevelDebug, uint32_t{0}, kStatusNoMemory);
    return kStatusNoMemory;
  }
  const Status status = rpcIsCurrentThread() ? work->runHere() : work->submit();
  if (sessionId) *sessionId = status == kStatusSuccess ? work->session : 0;
  krv::evt::report(EV_ZAN_DIAG_MANAGER_START, kEvtLevelDebug, status == kStatusSuccess ? work->session : 0u, status);
  delete work;
  return status;
}

Status diagsStop(DiagsEventManager* manager, uint32_t sessionId, uint32_t reason, bool wait) {
  if (!manager) return kStatusInvalidArg;
  Status status;
  if (wait) {
    auto* work = new (std::nothrow) StopWork(manager, sessionId, reason);
    if (!work) {
      status = kStatusNoMemory;
    } else {
      status = rpcIsCurrentThread() ? work->runHere() : work->submit();
      delete work;
    }
  } else {
    status = postWork<StopAsyncWork>(manager, sessionId, reason);
  }
  krv::evt::report(EV_ZAN_DIAG_MANAGER_STOP, kEvtLevelDebug, sessionId, reason, status);
  return status;
}

Status diagsCopyEvents(DiagsEventManager* manager, uint32_t sessionId, uint8_t* buffer, uint32_t size,
                       uint32_t statisticsFlag, uint32_t* copied) {
  if (!manager) return kStatusInvalidArg;
  Status status;
  auto* work = new (std::nothrow) CopyEventsWork(manager, buffer, size, statisticsFlag, copied);
  if (!work) {
    status = kStatusNoMemory;
  } else {
    status = rpcIsCurrentThread() ? work->runHere() : work->submit();
    delete work;
  }
  if (status != kStatusSuccess) krv::evt::report(EV_ZAN_DIAG_MANAGER_COPY_EVENTS, kEvtLevelDebug, sessionId, status);
  return status;
}

Status diagsGetVirtualAddress(uint16_t family, SilAddress* out, uint32_t minimumScope) {
  SilAddress found{};
  const Status status = vpnGetVirtualAddress(family, &found, minimumScope);
  if (!out) return status;
  *out = SilAddress{};
  if (failed(status)) {
    out->m_address.head.addr_family = kSilFamilyIpv4;
    return status;
  }
  if (found.m_address.head.addr_family == kSilFamilyIpv6) {
    *out = found;
  } else {
    out->m_address.head.addr_family = found.m_address.head.addr_family;
    std::memcpy(out->m_address.ipv4.addr_b, found.m_address.ipv4.addr_b, 4);
  }
  out->m_address.ipv4.pad = 0;
  return status;
}

uint64_t getTickCount() {
  uint64_t tick = 0;
  return succeeded(tmrGetTickMs64(&tick)) ? tick : 0;
}

}  // namespace diags
