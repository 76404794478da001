// The component "EAP R3" and its thread "eap r3", which runs every peer
// event. Signals: exit, stop, start and work; a ready event answers the
// configure, start and stop requests.
#include <algorithm>
#include <condition_variable>
#include <string>
#include <mutex>

#include "auth/supplicant/eap_layer.h"
#include "auth/supplicant/wpa_shim.h"
#include "auth/supplicant/eap_null_method.h"
#include "auth/supplicant/eap_peer.h"
#include "auth/supplicant/eap_peer_events.h"
#include "auth/engine/auth_thread.h"
#include "auth/engine/eap_r3_service.h"
#include "core/orchestrator.h"
#include "core/instrument_registry.h"
#include "core/platform_core.h"

void eapLayerInstallOutbound();

namespace {

constexpr uint32_t kSignalExit = 1u << 0;
constexpr uint32_t kSignalStop = 1u << 1;
constexpr uint32_t kSignalStart = 1u << 2;
constexpr uint32_t kSignalWork = 1u << 4;

struct EapR3Thread {
  std::mutex lock;
  std::condition_variable wake;
  uint32_t signals = 0;
  bool ready = false;
  std::condition_variable readyWake;
  PalThread* thread = nullptr;
  bool stopping = false;  // the stop was asked for (once per thread)
};

EapR3Thread& r3() {
  static EapR3Thread t;
  return t;
}

void r3Signal(uint32_t bits) {
  EapR3Thread& t = r3();
  std::lock_guard guard(t.lock);
  t.signals |= bits;
  t.wake.notify_all();
}

void r3SignalWork() { r3Signal(kSignalWork); }

void r3SetReady() {
  EapR3Thread& t = r3();
  std::lock_guard guard(t.lock);
  t.ready = true;
  t.readyWake.notify_all();
}

void r3ResetReady() {
  EapR3Thread& t = r3();
  std::lock_guard guard(t.lock);
  t.ready = false;
}

void r3WaitReady() {
  EapR3Thread& t = r3();
  std::unique_lock guard(t.lock);
  t.readyWake.wait(guard, [&] { return t.ready; });
}

uint32_t r3WaitSignals() {
  EapR3Thread& t = r3();
  std::unique_lock guard(t.lock);
  t.wake.wait(guard, [&] { return t.signals != 0; });
  const uint32_t bits = t.signals;
  t.signals = 0;
  return bits;
}

void r3DrainAll() { eapR3DrainQueue(); }

uint32_t eapR3ThreadMain(PalThread*) {
  eapR3QueueSetWorkSignal(r3SignalWork);
  eapR3QueueSetState(kEapR3StateInitialised);
  r3SetReady();
  for (;;) {
    const uint32_t bits = r3WaitSignals();
    if (bits & kSignalExit) break;
    if (bits & kSignalStart) {
      eapR3QueueSetState(kEapR3StateRunning);
      r3DrainAll();
      r3SetReady();
    }
    if (bits & kSignalWork) r3DrainAll();
    if (bits & kSignalStop) {
      eapR3QueueSetState(kEapR3StateStopped);
      r3DrainAll();
      r3SetReady();
      // Wait for exit; later work signals find the queue refusing posts.
      while ((r3WaitSignals() & kSignalExit) == 0) {
      }
      break;
    }
  }
  eapR3QueueSetState(kEapR3StateStopped);
  eapR3QueueSetWorkSignal(nullptr);
  return 0;
}

constexpr uint32_t kInstrumentCodeEap3 = fourCc('e', 'a', 'p', '3');

Status eapR3ConfigurePhase() { return eapPeerInitialize(); }
Status eapR3StartPhase() { return eapR3Start(); }
Status eapR3ShutdownPhase() { return eapR3Shutdown(); }
Status eapR3CleanupPhase() { return eapR3Cleanup(); }

constinit orchestra::Instrument gEapR3Component{
    .conductorCode = orchestra::kConductorCodeEngine,
    .code = kInstrumentCodeEap3,
    .groupCode = 0,
    .displayName = "EAP R3",
    .requiredCodes = {kInstrumentCodeAuth},
    .requiredCount = 1,
    .configure = {.plain = eapR3ConfigurePhase},
    .start = {.plain = eapR3StartPhase},
    .shutdown = {.plain = eapR3ShutdownPhase},
    .cleanup = {.plain = eapR3CleanupPhase},
};
orchestra::Registration gEapR3Node{};

// The hello's type text through the engine's slot.
Status eapSupportedTypesSlot(char16_t* buffer, uint32_t capacityUnits, uint32_t* byteCount) {
  std::u16string text;
  uint32_t bytes = 0;
  const Status status = eapGetSupportedTypes(text, bytes);
  if (failed(status)) return status;
  if (byteCount != nullptr) *byteCount = bytes;
  if (buffer == nullptr || capacityUnits < text.size() + 1) return kStatusMoreData;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return kStatusSuccess;
}

}  // namespace

Status eapPeerInitialize() {
  EapR3Thread& t = r3();
  if (t.thread == nullptr) {
    r3ResetReady();
    {
      std::lock_guard guard(t.lock);
      t.signals = 0;
      t.stopping = false;
    }
    const Status created = palThreadCreate(&t.thread, eapR3ThreadMain, nullptr, "eap r3");
    if (failed(created)) {
      t.thread = nullptr;
      return created;
    }
    r3WaitReady();
  }
  const Status status = EAPPeerStateMachine::Setup();
  if (failed(status))
    krv::evt::report(krv::eap::EV_EAPPEER_START_ERROR, kEvtLevelError, "EAPPeerStateMachine::Initialize()", status);
  return status;
}

Status eapR3Start() {
  EapR3Thread& t = r3();
  {
    std::lock_guard guard(t.lock);
    if (t.thread == nullptr || t.stopping) return kStatusFail;
  }
  r3ResetReady();
  r3Signal(kSignalStart);
  r3WaitReady();
  return kStatusSuccess;
}

Status eapR3Shutdown() {
  EapR3Thread& t = r3();
  if (t.thread == nullptr) return kStatusSuccess;
  {
    // A second stop would wait for an answer that the stopped thread no
    // longer gives.
    std::lock_guard guard(t.lock);
    if (t.stopping) return kStatusSuccess;
    t.stopping = true;
  }
  r3ResetReady();
  r3Signal(kSignalStop);
  r3WaitReady();
  return kStatusSuccess;
}

Status eapR3Cleanup() {
  EAPPeerStateMachine::Teardown();
  EapR3Thread& t = r3();
  if (t.thread != nullptr) {
    r3Signal(kSignalExit);
    palThreadJoin(t.thread);
    palThreadClose(t.thread);
    t.thread = nullptr;
  }
  eapR3QueueFlush();
  return kStatusSuccess;
}

void registerEapComponents(EapCredentialReader reader) {
  static std::once_flag once;
  std::call_once(once, [] {
    orchestra::registerInstrument(&gEapR3Node, orchestra::kConductorCodeEngine, &gEapR3Component);
  });
  AuthEapSlots slots = authEapSlots();
  slots.installLayerTable = eapLayerInstallTable;
  slots.getSupportedTypes = eapSupportedTypesSlot;
  authSetEapSlots(slots);
  eapLayerSetCredentialReader(reader);
  eapR3SetSessionHandler(eapLayerServiceMessage);
  eapLayerInstallOutbound();
  // The shipped method list: the supplicant module alone.
  shimInstallShippedList();
}
