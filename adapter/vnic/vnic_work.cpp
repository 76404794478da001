#include "adapter/vnic/vnic_work.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "net/roam/roam_table.h"
#include "session/extension_state/vpn_extension_info.h"
#include "session/rpc/rpc_engine_thread.h"
#include "services/session/session_services.h"
#include "adapter/vnic/vnic_configuration.h"
#include "adapter/vnic/vnic_events.h"
#include "proxy/local/local_proxy.h"
#include "adapter/packet_bridge/packet_bridge.h"
#include "core/orchestrator.h"
#include "core/instrument_registry.h"

namespace krv::vnic {

using namespace krv::vnicev;

namespace {

// A work item. run and cancel complete the waiter and delete the item.
class VnicWork {
 public:
  VnicWork(uint32_t kind, VnicCompletion* completion, bool reconnect)
      : kind(kind), completion(completion), reconnect(reconnect) {}
  virtual ~VnicWork() = default;
  VnicWork(const VnicWork&) = delete;
  VnicWork& operator=(const VnicWork&) = delete;

  void run() { finish(work()); }
  void cancel() { finish(kStatusCancelled); }

  const uint32_t kind;
  VnicCompletion* const completion;
  const bool reconnect;  // a disconnect's only

 private:
  Status work();
  void finish(Status status) {
    if (completion) completion->complete(status);
    delete this;
  }
};

// The adapter's process-wide state; `mutex` is the VNIC lock.
struct VnicState {
  std::mutex mutex;
  uint32_t component = kVnicUnconfigured;
  uint32_t connection = kVnicDown;
  uint64_t inFlight = 0;
  std::deque<VnicWork*> queue;
  bool wake = false;  // auto-reset
  std::condition_variable wakeSignal;
  bool drained = false;  // auto-reset
  std::condition_variable drainSignal;
  std::thread thread;
  bool stop = false;
  std::atomic<bool> pendingForce{false};
};

VnicState& state() {
  static VnicState s;
  return s;
}

// The engine's own host of the work items.
class EngineVnicWorkHost final : public VnicWorkHost {
 public:
  Status vnicConnect() override { return providerVnicConnect(); }
  Status vnicUpdate(bool force) override { return providerVnicUpdate(force); }
  Status releaseConfig(bool reconnect) override { return vnicReleaseConfig(reconnect); }
  void postVnicState(bool up) override { clientPostVnicState(up); }
  void postConnectionState(bool connected, bool bypass, uint32_t reason) override {
    clientPostConnectionState(connected, bypass, reason);
  }
  void startLocalProxy() override { (void)vpn::proxy::local::localProxyStart(); }
  void startPacketProcessing() override { (void)packetBridgeStartProcessing(); }
  bool perAppConnected() override { return VpnExtensionInfo::isPerAppVpn() != 0 && VpnExtensionInfo::isConnected(); }
  void registerInterfaceCallback() override {
    (void)roamRegisterChangeCallback(
        [](uint32_t event, void* context, RoamChangeCallback* handle) { vnicOnInterfaceChange(event, context, handle); },
        nullptr, &handle_);
  }
  void unregisterInterfaceCallback() override {
    if (handle_) (void)roamUnregisterChangeCallback(handle_);
    handle_ = nullptr;
  }

 private:
  RoamChangeCallback* handle_ = nullptr;
};

std::atomic<VnicWorkHost*>& installedHost() {
  static std::atomic<VnicWorkHost*> host{nullptr};
  return host;
}

VnicWorkHost& host() {
  static EngineVnicWorkHost engine;
  VnicWorkHost* h = installedHost().load(std::memory_order_acquire);
  return h ? *h : engine;
}

// With the VNIC lock held.
Status opBegin(VnicState& s) {
  if (s.component != kVnicRunning) return kStatusCancelled;
  ++s.inFlight;
  return kStatusSuccess;
}

// Releases the lock (taking it first when not held).
void opEnd(VnicState& s, std::unique_lock<std::mutex>* held) {
  std::unique_lock<std::mutex> own;
  if (!held) own = std::unique_lock<std::mutex>(s.mutex);
  std::unique_lock<std::mutex>& lock = held ? *held : own;
  --s.inFlight;
  const bool drained = s.component == kVnicStopping && s.inFlight == 0;
  if (drained) s.drained = true;
  lock.unlock();
  if (drained) s.drainSignal.notify_all();
}

void postWork(VnicWork* item) {
  VnicState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (failed(opBegin(s))) {
    lock.unlock();
    item->cancel();
    return;
  }
  s.queue.push_back(item);
  s.wake = true;
  opEnd(s, &lock);
  s.wakeSignal.notify_one();
}

// Returns whether the adapter was up; the state is down afterwards.
bool disconnectCore(bool reconnect) {
  VnicState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  const bool wasUp = s.connection == kVnicUp;
  if (wasUp) {
    lock.unlock();
    krv::evt::report(EV_VNIC_DISCONNECT, kEvtLevelDebug);
    (void)host().releaseConfig(reconnect);
    lock.lock();
  }
  s.connection = kVnicDown;
  return wasUp;
}

void onConnected() {
  host().startLocalProxy();
  krv::evt::report(EV_VNIC_CONNECT, kEvtLevelDebug);
  host().startPacketProcessing();
  std::lock_guard<std::mutex> g(state().mutex);
  state().connection = kVnicUp;
}

Status runConnect() {
  VnicState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.connection == kVnicRefused) {
    lock.unlock();
    krv::evt::report(EV_VNIC_DISALLOWED_STATE, kEvtLevelDebug);
    return kStatusInvalidState;
  }
  if (s.connection != kVnicDown || s.component < kVnicConfigured) return kStatusInvalidState;
  const Status begun = opBegin(s);
  if (failed(begun)) return begun;
  krv::evt::report(EV_VNIC_START_CONNECT, kEvtLevelDebug);
  bool disconnectWaits = false;
  for (const VnicWork* w : s.queue) {
    if (w->kind == kVnicWorkDisconnect) {
      disconnectWaits = true;
      break;
    }
  }
  lock.unlock();

  Status status = kStatusFail;
  if (!disconnectWaits) {
    status = host().vnicConnect();
    if (succeeded(status)) {
      {
        std::lock_guard<std::mutex> g(s.mutex);
        s.connection = kVnicConnecting;
      }
      host().postVnicState(true);
      onConnected();
    } else if (status == kStatusCancelled) {
      {
        std::lock_guard<std::mutex> g(s.mutex);
        s.connection = kVnicRefused;
      }
      krv::evt::report(EV_VNIC_DISCONNECT_USER_CANCELLED, kEvtLevelDebug);
      host().postConnectionState(false, false, kVnicRefusedReason);
    }
  }
  opEnd(s, nullptr);
  return status;
}

Status runDisconnect(bool reconnect) {
  VnicState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.connection == kVnicDown) return kStatusInvalidState;
  const Status begun = opBegin(s);
  if (failed(begun)) return begun;
  krv::evt::report(EV_VNIC_START_DISCONNECT, kEvtLevelDebug);
  lock.unlock();
  const bool wasUp = disconnectCore(reconnect);
  opEnd(s, nullptr);
  if (wasUp) host().postVnicState(false);
  return kStatusSuccess;
}

Status runUpdateRoutes() {
  if (host().perAppConnected()) return kStatusSuccess;
  VnicState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if ((s.connection != kVnicConnecting && s.connection != kVnicUp) || s.component != kVnicRunning) {
    lock.unlock();
    krv::evt::report(EV_VNIC_UPDATE_DISALLOWED_NOT_RUNNING, kEvtLevelDebug);
    return kStatusInvalidState;
  }
  const Status begun = opBegin(s);
  if (failed(begun)) return begun;
  krv::evt::report(EV_VNIC_START_UPDATE_ROUTES, kEvtLevelDebug);
  // Updates queued ahead of any disconnect are this one's to do.
  std::vector<VnicWork*> coalesced;
  for (auto it = s.queue.begin(); it != s.queue.end() && (*it)->kind != kVnicWorkDisconnect;) {
    if ((*it)->kind == kVnicWorkUpdateRoutes) {
      coalesced.push_back(*it);
      it = s.queue.erase(it);
    } else {
      ++it;
    }
  }
  lock.unlock();

  for (VnicWork* w : coalesced) w->cancel();
  // Taken before the update: a force asked for while it runs is kept for
  // the next one; a failed forced update is forced again.
  const bool force = s.pendingForce.exchange(false);
  const Status status = host().vnicUpdate(force);
  if (failed(status)) {
    if (force) s.pendingForce.store(true);
    krv::evt::report(EV_VNIC_UPDATE_FAIL, kEvtLevelDebug, static_cast<uint32_t>(status));
  } else {
    host().postVnicState(true);
  }
  opEnd(s, nullptr);
  return status;
}

Status runConnectOrUpdate() {
  bool connect = false;
  {
    std::lock_guard<std::mutex> g(state().mutex);
    connect = state().component == kVnicRunning && state().connection != kVnicUp;
  }
  if (connect) {
    (void)vnicConnectDisconnect(true, false);
  } else {
    vnicRequestUpdateRoutes(nullptr, false);
  }
  return kStatusSuccess;
}

Status VnicWork::work() {
  switch (kind) {
    case kVnicWorkConnect: return runConnect();
    case kVnicWorkDisconnect: return runDisconnect(reconnect);
    case kVnicWorkUpdateRoutes: return runUpdateRoutes();
    case kVnicWorkConnectOrUpdate: return runConnectOrUpdate();
    default: return kStatusInvalidArg;
  }
}

void threadMain(std::mutex* startMutex, std::condition_variable* started, bool* ready) {
  pthread_setname_np(pthread_self(), "vnic");
  krv::evt::report(EV_VNIC_THREAD_START_SUCCESS, kEvtLevelDebug);
  {
    std::lock_guard<std::mutex> g(*startMutex);
    *ready = true;
    started->notify_all();
  }
  VnicState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  while (!s.stop) {
    s.wakeSignal.wait(lock, [&] { return s.wake; });
    s.wake = false;
    while (!s.queue.empty()) {
      VnicWork* item = s.queue.front();
      s.queue.pop_front();
      const char* name = vnicWorkName(item->kind);
      lock.unlock();
      krv::evt::report(EV_VNIC_WORK_RQST_START, kEvtLevelDebug, name);
      item->run();
      krv::evt::report(EV_VNIC_WORK_RQST_STOP, kEvtLevelDebug, name);
      lock.lock();
    }
  }
  std::deque<VnicWork*> left;
  left.swap(s.queue);
  lock.unlock();
  for (VnicWork* item : left) item->cancel();
  (void)disconnectCore(false);
  krv::evt::report(EV_VNIC_THREAD_EXIT, kEvtLevelDebug);
}

void stopThread(VnicState& s) {
  {
    std::lock_guard<std::mutex> g(s.mutex);
    s.stop = true;
    s.wake = true;
  }
  s.wakeSignal.notify_all();
  if (s.thread.joinable()) s.thread.join();
  std::lock_guard<std::mutex> g(s.mutex);
  s.stop = false;
}

void requestUpdateRoutesEntry(const char* reason, uint32_t flags) { vnicRequestUpdateRoutes(reason, flags != 0); }

const VnicEntryPoints& entryPoints() {
  static const VnicEntryPoints e{requestUpdateRoutesEntry};
  return e;
}

}  // namespace

const char* vnicWorkName(uint32_t kind) {
  switch (kind) {
    case 0: return "VnicUnknownWork";
    case kVnicWorkConnect: return "VnicConnectWork";
    case kVnicWorkDisconnect: return "VnicDisconnectWork";
    case kVnicWorkUpdateRoutes: return "VnicUpdateRoutesWork";
    case kVnicWorkConnectOrUpdate: return "VnicConnectOrUpdateWork";
    default: return "";
  }
}

void setVnicWorkHost(VnicWorkHost* h) { installedHost().store(h, std::memory_order_release); }

void vnicPostWork(uint32_t kind, bool reconnect, VnicCompletion* completion) {
  postWork(new VnicWork(kind, completion, reconnect));
}

Status vnicConnectDisconnect(bool connect, bool reconnect) {
  if (connect) {
    vnicPostWork(kVnicWorkConnect, false, nullptr);
    return kStatusSuccess;
  }
  VnicCompletion waiter;
  vnicPostWork(kVnicWorkDisconnect, reconnect, &waiter);
  return waiter.wait();
}

void vnicRequestUpdateRoutes(const char* reason, bool force) {
  if (host().perAppConnected()) return;
  if (reason) krv::evt::report(EV_VNIC_ROLL_FOR_REASON, kEvtLevelDebug, reason);
  // A forced request stays pending until an update carried it out: a later
  // request that is not forced (an interface change right behind a move of
  // the transport) never takes it back.
  if (force) state().pendingForce.store(true);
  vnicPostWork(kVnicWorkUpdateRoutes, false, nullptr);
}

void vnicRequestConnectOrUpdate(const char* reason) {
  if (reason) krv::evt::report(EV_VNIC_ROLL_FOR_REASON, kEvtLevelDebug, reason);
  vnicPostWork(kVnicWorkConnectOrUpdate, false, nullptr);
}

bool vnicIsIdle() {
  std::lock_guard<std::mutex> g(state().mutex);
  return state().inFlight == 0 && state().connection == kVnicDown;
}

uint32_t vnicConnectionState() {
  std::lock_guard<std::mutex> g(state().mutex);
  return state().connection;
}

uint32_t vnicComponentState() {
  std::lock_guard<std::mutex> g(state().mutex);
  return state().component;
}

void vnicOnInterfaceChange(uint32_t, void*, void*) { vnicRequestUpdateRoutes("vnicOnInterfaceChange", false); }

Status vnicConfigure() {
  VnicState& s = state();
  {
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.component != kVnicUnconfigured) return kStatusInvalidState;
    s.drained = false;
  }
  (void)vnicInitConfig();
  {
    std::lock_guard<std::mutex> g(s.mutex);
    s.component = kVnicConfigured;
  }
  setVnicEntryPoints(&entryPoints());
  return kStatusSuccess;
}

Status vnicStart() {
  VnicState& s = state();
  {
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.component != kVnicConfigured) return kStatusInvalidState;
    std::mutex startMutex;
    std::condition_variable started;
    bool ready = false;
    s.wake = false;
    s.thread = std::thread(threadMain, &startMutex, &started, &ready);
    std::unique_lock<std::mutex> wait(startMutex);
    started.wait(wait, [&] { return ready; });
    s.component = kVnicRunning;
  }
  host().registerInterfaceCallback();
  return kStatusSuccess;
}

Status vnicShutdown() {
  host().unregisterInterfaceCallback();
  VnicState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.component != kVnicRunning) return kStatusSuccess;
  s.component = kVnicStopping;
  s.drainSignal.wait(lock, [&] { return s.inFlight == 0; });
  s.drained = false;
  lock.unlock();
  stopThread(s);
  lock.lock();
  s.component = kVnicStopped;
  return kStatusSuccess;
}

Status vnicCleanup() {
  VnicState& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  if (s.component != kVnicConfigured && s.component != kVnicStopped) return kStatusSuccess;
  s.component = kVnicCleaningUp;
  setVnicEntryPoints(nullptr);
  s.component = kVnicUnconfigured;
  return kStatusSuccess;
}

const orchestra::Instrument& vnicInstrument() {
  static const orchestra::Instrument record = [] {
    orchestra::Instrument r{};
    r.conductorCode = orchestra::kConductorCodeEngine;
    r.code = kInstrumentCodeVnic;
    std::snprintf(r.displayName, sizeof r.displayName, "%s", "VNIC");
    r.configure.plain = vnicConfigure;
    r.start.plain = vnicStart;
    r.shutdown.plain = vnicShutdown;
    r.cleanup.plain = vnicCleanup;
    return r;
  }();
  return record;
}

void registerVnicComponent() {
  static orchestra::Instrument record = vnicInstrument();
  static orchestra::Registration node{};
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  orchestra::registerInstrument(&node, orchestra::kConductorCodeEngine, &record);
}

}  // namespace krv::vnic
