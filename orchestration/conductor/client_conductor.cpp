#include "orchestration/conductor/client_conductor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "services/policy/policy_services.h"
#include "services/conductor/conductor_events.h"
#include "orchestration/conductor/rpc_session_parts_impl.h"
#include "adapter/packet_bridge/packet_bridge.h"
#include "session/rpc/rpc_engine_thread.h"
#include "session/rpc/rpc_session_parts.h"
#include "services/session/client_device.h"
#include "services/session/session_policy_state.h"
#include "services/session/session_services.h"
#include "adapter/vnic/vnic_work.h"
#include "core/orchestrator.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "eventlog/event_call.h"
#include "eventlog/event_catalogue.h"
#include "eventlog/event_service.h"

namespace {

using krv::evt::report;
namespace ev = krv::conductorev;

// Plain flags of this unit, written only by clientStart / clientStop (the
// engine host serialises them); atomics because the session core reads
// clientStopping on the engine thread.
std::atomic<bool> g_started{false};
std::atomic<bool> g_heapsCreated{false};
std::atomic<bool> g_stopping{false};

std::mutex g_conductorMutex;
std::unique_ptr<orchestra::conductor> g_conductor;

orchestra::conductor& conductorLocked() {
  std::lock_guard<std::mutex> g(g_conductorMutex);
  if (!g_conductor) g_conductor = std::make_unique<orchestra::conductor>(orchestra::kConductorCodeEngine);
  return *g_conductor;
}

void clientConductorProgress(uint32_t state, Status status, const orchestra::Instrument* component, void*) {
  char code[5] = "";
  if (component && component->code) orchestra::fourCcText(code, component->code, true);
  krv::evt::reportIn(173, ev::EV_GEN_FIVE, kEvtLevelTrace, "Conductor:", orchestra::stateName(state),
                     static_cast<uint32_t>(status), static_cast<const char*>(code),
                     component ? static_cast<const char*>(component->displayName) : "");
}

Status clientStartComponents() {
  report(ev::EV_ZAN_STARTING_SUBSYSTEMS, kEvtLevelInfo);
  orchestra::conductor& c = clientConductor();
  const Status result = c.start(clientConductorProgress, nullptr);
  if (result != kStatusSuccess) {
    const orchestra::Instrument& failing = c.failingInstrument();
    if (failing.code) {
      char code[5];
      orchestra::fourCcText(code, failing.code, true);
      if (c.missingCode()) {
        char missing[5];
        orchestra::fourCcText(missing, c.missingCode(), true);
        report(ev::EV_ZAN_START_SUBSYSTEM_DEPENDENCY_FAILED, kEvtLevelError, code, failing.displayName, missing);
      } else {
        report(ev::EV_ZAN_START_SUBSYSTEM_FAILED, kEvtLevelError, code, failing.displayName,
               static_cast<uint32_t>(result));
      }
    } else {
      report(ev::EV_ZAN_START_SUBSYSTEMS_FAILED, kEvtLevelError, static_cast<uint32_t>(result));
    }
  }
  return result;
}

// A 0x1102 work request whose routine runs on the engine thread and then
// signals the waiting caller.
struct EngineWork {
  RequestBlock block;
  void (*work)(void* context);
  void* context;
  std::mutex mu;
  std::condition_variable cv;
  bool done;
};

Status engineWorkDone(void* context, Status) {
  auto* w = static_cast<EngineWork*>(context);
  w->work(w->context);
  std::lock_guard<std::mutex> g(w->mu);
  w->done = true;
  w->cv.notify_all();
  return kStatusSuccess;
}

// Runs `work` on the engine thread and waits for it (inline when already on
// it or when no engine thread exists). Nothing is waited for when the
// request cannot be queued.
void runOnEngineAndWait(void (*work)(void*), void* context) {
  if (rpcOnEngineThreadOrNone()) {
    work(context);
    return;
  }
  auto* w = heapNew<EngineWork>(utilityHeap(), 0);
  if (!w) return;
  w->block.requestCode = kRpcRequestCallRoutine;
  w->block.completion = engineWorkDone;
  w->block.completionContext = w;
  w->work = work;
  w->context = context;
  w->done = false;
  if (succeeded(rpcQueueRequest(&w->block, 0))) {
    std::unique_lock<std::mutex> lock(w->mu);
    w->cv.wait(lock, [&] { return w->done; });
  }
  heapDelete(w);
}

void resetSessionStateOnEngine(void*) {
  if (ClientDevice* device = clientCurrentDevice()) device->disconnectReason = kClientRestartReason;
  std::memset(sessionPolicyState().policyHash, 0xFF, sizeof sessionPolicyState().policyHash);
  policyRemoveById(0);
  rpcSessionParts().forgetPushedPolicies();
}

void stopPacketProcessingOnEngine(void*) { clientStopPacketProcessing(true); }

void clientWaitForSessionCore() {
  const ClientConductorSettings& s = clientConductorSettings();
  for (uint32_t i = 0; i < s.readyPolls && !rpcSessionParts().sessionCoreReady(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(s.readyPollMs));
  }
  rpcSessionParts().enableFlows();  // ready or not
}

void clientRestart() {
  report(ev::EV_ZAN_STARTING_SUBSYSTEMS_RUNNING, kEvtLevelInfo);
  runOnEngineAndWait(resetSessionStateOnEngine, nullptr);
  rpcSessionParts().restartSession();
  rpcSessionParts().postConnectionState(true, 0, false);
}

}  // namespace

ClientConductorSettings& clientConductorSettings() {
  static ClientConductorSettings settings;
  return settings;
}

orchestra::conductor& clientConductor() { return conductorLocked(); }

const orchestra::Instrument& alertStubInstrument() {
  static const orchestra::Instrument record = [] {
    orchestra::Instrument r{};
    r.conductorCode = orchestra::kConductorCodeEngine;
    r.code = kInstrumentCodeAlert;
    std::strncpy(r.displayName, "Alert Stub", sizeof r.displayName - 1);
    return r;
  }();
  return record;
}

void registerClientComponents() {
  static orchestra::Instrument alert = alertStubInstrument();
  static orchestra::Registration node{};
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  // The conductor orders them by their requirements: vnic with the first
  // components, rpc after hvx and vnic, the packet bridge after rpc.
  krv::vnic::registerVnicComponent();
  orchestra::registerInstrument(&node, orchestra::kConductorCodeEngine, &alert);
  registerRpcComponent();
  registerPacketBridgeComponent();
  static RpcSessionPartsImpl parts;
  rpcSetSessionParts(&parts);
}

void clientResetConductorForTesting(orchestra::Registry* registry) {
  std::lock_guard<std::mutex> g(g_conductorMutex);
  g_conductor = std::make_unique<orchestra::conductor>(orchestra::kConductorCodeEngine, registry);
  g_started = false;
  g_stopping = false;
}

Status clientCreateHeaps() {
  if (g_heapsCreated.load()) return kStatusSuccess;
  const Status s = heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
  if (failed(s)) return s;
  g_heapsCreated = true;
  return s;
}

void clientDestroyHeaps() {
  if (!g_heapsCreated.exchange(false)) return;
  heapsDestroy();
}

Status clientStartEventLog(const char* directory, bool logcat, bool debugEvents) {
  const Status s = evtStart(directory, debugEvents);
  if (succeeded(s)) evtSetLogcat(logcat);
  return s;
}

namespace {

// The conductor's answers to the extension's services.
class ConductorServicesImpl final : public ConductorServices {
 public:
  bool clientStarted() override { return g_started.load(); }
};

}  // namespace

Status clientStart(const uint8_t* identifier, uint32_t length, bool debugEvents) {
  static ConductorServicesImpl services;
  setConductorServices(&services);
  g_stopping = false;
  Status heapStatus = kStatusSuccess;
  if (!g_heapsCreated.load()) {
    heapStatus = clientCreateHeaps();
    if (failed(heapStatus)) return heapStatus;
  }
  if (g_started.load()) {
    evtSetLevelMask(kEvtLevelDebug, debugEvents);
    clientRestart();
    if (heapStatus != kStatusSuccess) return heapStatus;
  } else {
    const Status s = clientStartComponents();
    if (s >= 0) {
      rpcSessionParts().storeDeviceIdentifier(identifier, length);
      g_started = true;
    }
    if (s != kStatusSuccess) return s;
  }
  clientWaitForSessionCore();
  return kStatusSuccess;
}

Status clientStop(uint32_t reason, uint32_t flags, bool wait) {
  if (!g_started.load()) return kStatusSuccess;
  g_stopping = true;
  rpcSessionParts().postConnectionState(false, reason, wait);
  if (flags & kClientStopFinal) {
    report(ev::EV_ZAN_STOPPING_SUBSYSTEMS, kEvtLevelDebug);
    clientConductor().stop(clientConductorProgress, nullptr);
    g_started = false;
  } else {
    runOnEngineAndWait(stopPacketProcessingOnEngine, nullptr);
  }
  return kStatusSuccess;
}

bool isClientStopping() { return g_stopping.load(); }

void clientStopPacketProcessing(bool waitForAdapter) { rpcSessionParts().stopPacketProcessing(waitForAdapter); }
