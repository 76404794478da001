// Connect, close and disconnect of a device record: the open request with
// the client's identity, its completion, a close that waits for a running
// open, the disconnect with the reason's flags (hard stop, immediate reopen,
// or a reconnect after a randomised, optionally doubling delay, each attempt
// logged), a start's request for the connection now, and the connect
// references that keep a device wanted. Runs on the engine thread
// "rpc"; the open's completion and the reconnect timer come back to it as
// posted work.
#pragma once

#include <cstdint>
#include <functional>

#include "core/status.h"

struct ClientDevice;

// Connect modes ORed into the open request's flags.
constexpr uint32_t kConnectModeImmediate = 2;
constexpr uint32_t kConnectModeReopen = 8;
// The reopen towards a failover target (the open's override addresses).
constexpr uint32_t kConnectModeFailover = 4;
constexpr uint32_t kReasonServerFailover = 58;

struct SessionConnectSettings {
  uint64_t reconnectRetryTimeoutMs = 30'000;  // A_ReconnectRetryTimeout
  uint64_t disconnectTimeoutMs = 10'000;      // A_DisconnectTimeout
  uint32_t inventoryIntervalMinutes = 5;      // A_ZAN_NACPollingInterval (at least 1 is used)
};
SessionConnectSettings& sessionConnectSettings();

// The reconnect delay after a soft disconnect: 1 ms for reason 68, else
// B x (R mod (T / 10) + T) with T the retry time-out clamped to [10 ms, 24 h]
// and B the back-off multiplier under flag 0x100 (else 1); computed in 64 bits.
uint64_t sessionReconnectDelayMs(uint32_t reason, uint32_t flags, uint64_t retryTimeoutMs, uint32_t random,
                                 uint32_t backoff);
// The multiplier after a disconnect: 1 without flag 0x100, doubled up to 1024 with it.
uint32_t sessionNextBackoff(uint32_t current, uint32_t flags);

// What a disconnect does with the device.
enum class DisconnectAction { kReopen, kHard, kReconnectLater, kStayDown };
struct DisconnectPlan {
  uint32_t reason = 0;  // after the reason-97 latch
  uint32_t flags = 0;   // after the ignore-fatal rule (and 0x8 for a first 97)
  DisconnectAction action = DisconnectAction::kStayDown;
  uint64_t reconnectDelayMs = 0;  // kReconnectLater
  uint32_t reopenMode = 0;        // 2 or 8 when the device opens again at once
  bool setsLatch = false;
};
DisconnectPlan planDisconnect(uint32_t reason, bool reopen, uint32_t connectRefs, bool latchSet, bool ignoreFatal,
                              uint64_t retryTimeoutMs, uint32_t random, uint32_t backoff);

// Engine thread.
// 2 while the open is pending; 0 when nothing was opened (stopping, latched
// reason 97, already connecting); a failure status otherwise.
Status sessionConnect(ClientDevice* device, uint32_t mode, uint32_t extra);
Status sessionCloseConnection(ClientDevice* device, uint32_t reason);
void sessionDisconnect(ClientDevice* device, uint32_t reason, bool reopen, bool notify);
// Closes the connection, disconnects, forgets the applied interface
// configuration and deletes the stored interface name "HvxInterfaceName".
void sessionClose(ClientDevice* device, uint32_t reason, bool reopen, bool notify);
// Engine thread, indication 0x100C of the tunnel protocol: the peer
// information (92 bytes: target, target source, target identifier, attempts)
// is kept for the next open; the connection closes with reason 58 without
// notification and opens again at once towards the target (mode 4). A
// target that is no IP address changes nothing.
void sessionServerFailover(ClientDevice* device, const void* peerInformation, uint32_t length);
void sessionAddConnectRef(ClientDevice* device, uint32_t mode);
void sessionReleaseConnectRef(ClientDevice* device);

// Where the unit learns what it does not own: the client is stopping, the
// random numbers, the provider's disconnect report and the reconnect timer.
// Tests replace them; the defaults are the process's own.
struct SessionConnectHooks {
  std::function<bool()> clientStopping;
  std::function<uint32_t()> random;
  std::function<void(uint32_t reason)> providerDisconnected;
  // Arms (delay > 0) or cancels (delay 0) the device's reconnect timer; its
  // expiry must run sessionReconnectTimerFired on the engine thread.
  std::function<void(ClientDevice* device, uint64_t delayMs)> reconnectTimer;
  // Forgets the last applied interface configuration (the session settings' copy).
  std::function<void()> forgetAppliedConfiguration;
  // Runs before a device's connection is opened (the server name lookup).
  std::function<void(ClientDevice* device)> beforeOpen;
  // Releases the device's messages held while its connection opened: sent
  // with a handle, failed without one; clears the connecting flag.
  std::function<void(ClientDevice* device)> flushPendingMessages;
  // --- the local state check ---
  std::function<void(uint32_t trigger)> schedulePolicyEvaluation;
  std::function<void()> connectAdapter;  // queues a virtual-adapter connect
  // Whether the tunnel's settings with the session's addresses are on the
  // tunnel interface (the provider reported itself connected); unset: they
  // are once the adapter reported the update of its routes.
  std::function<bool()> tunnelSettingsApplied;
  // Whether the adapter updates no routes now (a connected per-application
  // tunnel), so that an update asked of it is never reported; unset: no.
  std::function<bool()> adapterSkipsRouteUpdates;
  // Sends a device inventory now (the current device's connect).
  std::function<void()> sendInventory;
  // The tunnel engine's fallback identity (32 bytes), which the identifier
  // unit's own connection carries.
  std::function<void(uint8_t* identity)> fallbackIdentity;
  // The datagram policies start over when the current device connects or
  // disconnects.
  std::function<void()> clearDatagramPolicies;

  // --- the device inventory the server must acknowledge (the inventory gate) ---
  // The inventory sender's current sequence number: what a gate set now awaits.
  std::function<uint32_t()> inventorySequence;
  // Arms (delay > 0) or cancels (delay 0) the periodic inventory timer; its
  // expiry must run sessionInventoryTimerFired on the engine thread.
  std::function<void(uint64_t delayMs)> inventoryTimer;
  // The policy engine: its evaluated connection state starts over; its
  // update state (3: the policies are applied).
  std::function<void()> resetEvaluatedConnectionState;
  std::function<uint32_t()> policyUpdateState;
};
void setSessionConnectHooks(SessionConnectHooks hooks);
// Engine thread: the reconnect timer's expiry. With a connect reference the
// device opens again (one more reconnect attempt, logged); without one a
// connection still open is closed with reason 55.
void sessionReconnectTimerFired(ClientDevice* device);
// Engine thread: a start of the tunnel that already runs asks for the
// connection now. A device with neither connection nor open (a reconnect
// pending, or nobody wanting it) opens at once, the pending reconnect's timer
// cancelled: 0, with the time the reconnect was still due in *dueInMs.
// kStatusAlreadyExists while a connection is open or opening (connected,
// connecting or not answering: the start changes nothing), kStatusNotActive
// when the session core is not ready, kStatusNotFound without a device.
Status sessionConnectNow(ClientDevice* device, uint64_t* dueInMs);
// Any thread: sessionConnectNow for the current device, run on the engine
// thread; waits for its answer (kStatusNotActive when the engine thread
// takes no request, kStatusTimeout when it does not answer within 30 s).
Status sessionPostConnectNow(uint64_t* dueInMs);
// Engine thread: the connection state's work. On: the global bypass goes to
// 0, the current device gets a connect reference when the session core was
// not ready (or the bypass changed), the session core becomes ready and the
// device connects (mode 4 with a reason). Off: the devices close with the
// reason (50 for 0) without notification, the bypass becomes `bypass` (1
// releases the device's connect reference) and the session core is not
// ready. The state is recomputed either way.
void sessionApplyConnectionState(bool on, uint32_t bypass, uint32_t reason);
// Engine thread: asks the tunnel protocol whether the device's connection
// answers (3) or not (4), stores the device state and recomputes the
// connection state.
void sessionConnectionCheck(ClientDevice* device);
uint32_t sessionBackoffMultiplier();

// The virtual adapter's up flag as its last state change reported it.
void sessionSetAdapterUp(bool up);
bool sessionAdapterUp();
// Engine thread: decides whether the device counts as connected: settings
// applied, no policy request outstanding, no inventory gate and the adapter
// up. The first time the current device gets there it is marked connected,
// its first device-information report is scheduled and the adapter is asked
// to update its routes ("tunnel established"); the next check then sets the
// VPN connection state up. An adapter that is not up is asked to connect.
// True when the device is the current one.
bool sessionLocalStateCheck(ClientDevice* device);
// The local state check of every device; true when one is the current device.
bool sessionCheckAllDevices();
// --- the periodic device inventory ---
// Engine thread: a tick of the periodic inventory sends one and arms the
// next; under the global bypass it does neither, and the cycle waits for
// the next connection.
void sessionInventoryTimerFired();
// The inventory sender's current sequence number: the inventory a gate set
// now awaits (0 without a sender).
uint32_t sessionCurrentInventorySequence();
// Engine thread, when the session core exits: the periodic inventory stops
// and the next switch-on sets the inventory gate again.
void sessionConnectEngineStopped();

void sessionConnectResetForTesting();
