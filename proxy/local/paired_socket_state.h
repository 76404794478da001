// The paired-socket state machine of a local TCP flow.
//
// A local TCP flow joins the application's connection (the VPN socket, the
// "Local" side) and the local socket's connection to the destination (the
// "Remote" side). The pair keeps one state per relay direction: recvState
// for data from the destination to the application, sendState for data from
// the application to the destination. Each event is allowed or refused by a
// constant 6 x 6 table and applied by compare-and-swap, without a lock, so
// the socket layer's completion threads and the endpoint's workers may race.
// Exactly one caller in the life of a flow is told to finish it: the one
// whose transition brought both directions to the same end state.
// Embedded in every local TCP flow context.
#pragma once

#include <atomic>
#include <cstdint>

namespace vpn::proxy::local {

enum SocketState : uint32_t {
  Start = 0,
  Connecting = 1,
  Established = 2,
  Disconnecting = 3,
  Disconnected = 4,
  Reset = 5,
  Unknown = 6,        // an output that holds no state
  InvalidIgnore = 7,  // refused silently
  InvalidWarn = 8,    // refused with a trace
};

enum SocketEvent : uint32_t {
  Connect = 0,
  ConnectionComplete = 1,
  SendData = 2,
  Disconnect = 3,
  DisconnectComplete = 4,
  ResetEvent = 5,
  UnknownEvent = 6,
};

enum PairedEvent : uint32_t {
  PairedConnect = 0,
  PairedConnectComplete = 1,
  PairedSendData = 2,
  PairedReceiveData = 3,
  PairedLocalDisconnect = 4,
  PairedLocalDisconnectComplete = 5,
  PairedRemoteDisconnect = 6,
  PairedRemoteDisconnectComplete = 7,
  PairedLocalReset = 8,
  PairedRemoteReset = 9,
  PairedShutdown = 10,
  PairedUnknown = 11,
};

// New state by [event][current state]; columns Start to Reset.
extern const uint32_t kSocketTransitions[6][6];

struct PairedSocketState {
  std::atomic<uint32_t> recvState{Start};
  std::atomic<uint32_t> sendState{Start};
  std::atomic<uint8_t> finishClaimed{0};
};

// Names for traces and snapshots; "BUG!! BUG!!" beyond the table.
const char* socketStateName(uint32_t state);
const char* socketEventName(uint32_t event);
const char* pairedEventName(uint32_t event);

uint32_t loadState(const std::atomic<uint32_t>& state);

// Applies one socket event to one direction: true when allowed (the state
// moved). Both outputs are optional and preset to Unknown.
bool applySocketEvent(std::atomic<uint32_t>& state, uint32_t flowId, uint32_t event, uint32_t* newState,
                      uint32_t* oldState);

// Runs one paired event: 0 when refused, non-zero when done; *finish is true
// for the one caller that has to finish the flow.
uint32_t handlePairedEvent(PairedSocketState& pair, uint32_t flowId, uint32_t event, bool* finish);

}  // namespace vpn::proxy::local
