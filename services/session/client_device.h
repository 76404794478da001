// ClientDevice: the session core's record of one connection that it manages
// (the client's own session, kind 3, or the persistent-identifier unit's
// connection, kind 2). The first record of the device list is the current
// device. This header holds the fields that the engine thread and the RPC
// messages use: the tunnel connection handle and its flags, the coalescing
// timer, the pending-message queue "QCPT", the receive counters and the
// multipart reassembly state. The device-record unit adds its own fields
// (connect state, backoff, peer information) here.
//
// Owned by the session core; its fields change only on the engine thread
// "rpc".
#pragma once

#include <cstdint>

#include "core/timer.h"
#include "services/session/vnic_config.h"

struct PacketQueue;

constexpr uint32_t kClientDeviceKindIdentifier = 2;  // the persistent-identifier unit
constexpr uint32_t kClientDeviceKindClient = 3;

struct RpcReceiveCounters {
  uint32_t blocks = 0;      // data blocks accepted for dispatch
  uint32_t messages = 0;    // messages seen
  uint32_t dispatched = 0;  // messages handed to a handler
  uint32_t errors = 0;
};

// The reassembly of one multipart transfer (message 81).
struct RpcMultipartState {
  uint8_t* buffer = nullptr;  // utility heap
  uint32_t total = 0;
  uint32_t received = 0;
  uint16_t transferId = 0;
};

struct ClientDevice {
  uint32_t kind = kClientDeviceKindClient;
  uint32_t connectionHandle = 0;  // 0: no tunnel connection
  bool connecting = false;        // the connection is being opened
  bool sendResourcesUnavailable = false;
  TimerHandle coalesceTimer = 0;
  TimerHandle pendingScanTimer = 0;     // scans "QCPT" at its next deadline
  PacketQueue* pendingQueue = nullptr;  // "QCPT", depth 100
  RpcReceiveCounters receive;
  RpcMultipartState multipart;
  uint32_t disconnectReason = 0;
  uint32_t resumeTick = 0;           // the tick of the last wake that needed a refresh
  uint32_t serverVersionMajor = 0;  // of the connected server
  uint32_t serverVersionMinor = 0;
  uint32_t tunnelState = 0;         // the state the tunnel protocol reported last (0x100B)
  uint32_t pathMtu = 0;             // indication 0x1009
  uint32_t pathMtuSecond = 0;
  // --- device records and session connect ---
  uint32_t connectRefCount = 0;  // parties that want the device connected
  bool connected = false;        // the session counts as connected
  uint32_t deviceState = 0;      // 3 the connection answers, 4 it does not
  uint32_t addressChanged = 0;   // the device roamed; atomic (taken by the trigger context)
  uint32_t inventoryGate = 0;    // inventory sequence the server must acknowledge; 0: none
  uint32_t settingsState = 0;    // 0 none, 1 requested, 2 being applied, 3 applied
  uint32_t deferredCloseReason = 0;  // a close asked for while the open runs
  // A connect asked for after that close (a start after a stop while the
  // stopped session's open still runs): made, with its mode, once the open
  // has ended and been closed.
  bool connectAfterDeferredClose = false;
  uint32_t deferredConnectMode = 0;
  bool reconnectScheduled = false;
  TimerHandle reconnectTimer = 0;
  uint64_t reconnectDueMs = 0;     // monotonic ms at which the scheduled reconnect is due
  uint32_t reconnectAttempts = 0;  // reconnects made since the session was last connected
  // The interface configuration the server assigned (filled by the session
  // settings; read by the address answers and the virtual adapter).
  VnicConfigInfo vnicConfig;
  // --- session settings, policy and users ---
  bool legacySettings = false;          // the last push was message 36
  bool digestDeferred = false;          // a digest report waits for the next push
  uint32_t deferredDigestUser = 0;
  uint32_t outstandingDigestReports = 0;   // under the device-list lock
  uint32_t outstandingPolicyRequests = 0;  // under the device-list lock
  uint64_t lastSettingsReceived = 0;
  uint64_t lastPolicyReceived = 0;
  uint8_t serverVersion[12] = {};       // u16 unused, protocol major/minor, version major/minor/build
  bool hasIpv6 = false;                 // the push gave an IPv6 virtual address
  uint32_t configValue = 0;             // settings item 20
  uint32_t authMode = 0;                // session event 6
  bool sessionEvent11 = false;
  struct SessionUser* users = nullptr;  // under the device-list lock
  uint32_t userIndex = 0;
  SilSockAddress serverAddress{};       // the server record's address (copy)
  void (*openCompletion)(ClientDevice* device, int32_t status) = nullptr;  // after the open's answer
  // --- local state check and the device-information report ---
  bool deviceInfoSent = false;   // the first report (message 40) went out
  uint32_t deviceInfoTick = 0;   // tick of the last report
  TimerHandle deviceInfoTimer = 0;
  // --- server failover: where the next open goes ---
  // The tunnel protocol's peer information of the last failover (target,
  // target source, target identifier, attempts); handed to the next open as
  // its override and cleared there. A zero target family: none.
  struct PeerInformation {
    SilSockAddress target;
    SilSockAddress targetSource;
    uint8_t targetIdentifier[32];
    uint32_t attempts;
  } peerInformation{};
};
static_assert(sizeof(ClientDevice::PeerInformation) == 92);
