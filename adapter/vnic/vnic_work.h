// The virtual adapter's control component ("VNIC"): the thread "vnic" that
// runs adapter work items one at a time (connect, disconnect, route update,
// connect-or-update), the adapter's connection state and the component's
// phases. Callers on any thread post items; a disconnect's caller waits for
// its item, so it must never be called on "vnic" itself.
//
// The VNIC lock guards the queue, the component state, the operations in
// flight and the connection state; item runs release it around every call
// out (the engine host, the session core, the packet bridge), which goes
// through a VnicWorkHost so tests can stand in for all of them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/status.h"

namespace orchestra {
struct Instrument;
}

namespace krv::vnic {

// Component states.
constexpr uint32_t kVnicUnconfigured = 1;
constexpr uint32_t kVnicConfigured = 2;
constexpr uint32_t kVnicRunning = 3;
constexpr uint32_t kVnicStopping = 4;
constexpr uint32_t kVnicStopped = 5;
constexpr uint32_t kVnicCleaningUp = 6;

// Connection states.
constexpr uint32_t kVnicDown = 0;
constexpr uint32_t kVnicConnecting = 1;
constexpr uint32_t kVnicUp = 2;
constexpr uint32_t kVnicRefused = 3;

// The disconnect reason reported when the adapter's configuration is refused.
constexpr uint32_t kVnicRefusedReason = 151;

// Work item kinds and their names in the event log.
constexpr uint32_t kVnicWorkConnect = 1;
constexpr uint32_t kVnicWorkDisconnect = 2;
constexpr uint32_t kVnicWorkUpdateRoutes = 3;
constexpr uint32_t kVnicWorkConnectOrUpdate = 4;
const char* vnicWorkName(uint32_t kind);

// What the work items call outside the adapter.
class VnicWorkHost {
 public:
  virtual ~VnicWorkHost() = default;
  // The engine host's adapter connect and route update (build and apply).
  virtual Status vnicConnect() = 0;
  virtual Status vnicUpdate(bool force) = 0;
  virtual Status releaseConfig(bool reconnect) = 0;
  // The session core learns the adapter is up or down.
  virtual void postVnicState(bool up) = 0;
  // The session core learns the connection was refused (not connected, no
  // bypass, the reason).
  virtual void postConnectionState(bool connected, bool bypass, uint32_t reason) = 0;
  virtual void startLocalProxy() = 0;
  virtual void startPacketProcessing() = 0;
  // The per-application VPN is active and the tunnel connected.
  virtual bool perAppConnected() = 0;
  // Registration with the roam interface table's change callbacks.
  virtual void registerInterfaceCallback() = 0;
  virtual void unregisterInterfaceCallback() = 0;
};

// Installs the host of the work items (null: the engine's own).
void setVnicWorkHost(VnicWorkHost* host);

// --- component phases ---
Status vnicConfigure();
Status vnicStart();
Status vnicShutdown();
Status vnicCleanup();
// The component "VNIC" (code vnic, no requirements) and its registration
// with the process registry, once.
const orchestra::Instrument& vnicInstrument();
void registerVnicComponent();

// The waiter of a posted item: its status once it ran or was cancelled
// (0x80000002). Preset to 0x80000000.
struct VnicCompletion {
  std::mutex mutex;
  std::condition_variable signalled;
  bool done = false;
  Status status = kStatusFail;

  void complete(Status s) {
    std::lock_guard<std::mutex> g(mutex);
    status = s;
    done = true;
    signalled.notify_all();
  }
  Status wait() {
    std::unique_lock<std::mutex> g(mutex);
    signalled.wait(g, [&] { return done; });
    return status;
  }
};

// Posts an item of the kind; the completion (may be null) gets its status.
// Cancelled at once unless the component runs.
void vnicPostWork(uint32_t kind, bool reconnect, VnicCompletion* completion);

// --- entry points ---
// Connect posts an item and returns; disconnect waits for its item's status.
Status vnicConnectDisconnect(bool connect, bool reconnect);
// Queues a route update unless per-application mode is on with the tunnel
// connected; `force` is remembered until an update succeeds.
void vnicRequestUpdateRoutes(const char* reason, bool force);
void vnicRequestConnectOrUpdate(const char* reason);
// No operation in flight and the connection state 0.
bool vnicIsIdle();
uint32_t vnicConnectionState();
uint32_t vnicComponentState();
// The roam table's change callback.
void vnicOnInterfaceChange(uint32_t event, void* context, void* handle);

}  // namespace krv::vnic

// The engine host's virtual-adapter entry points.
// Applies no settings (before the session has an IPv4 virtual address,
// unless pre-connection traffic is blocked) or builds and applies the
// configuration.
Status providerApplyVnicForVip(bool force);
// 0x80000000 unless the adapter is down; on success the pending start of the
// provider is finished.
Status providerVnicConnect();
// 0x80000000 unless the adapter is connecting or up.
Status providerVnicUpdate(bool force);
