// The paired-socket state machine: a constant table, one compare-and-swap
// loop per direction and one byte-wide claim of the finish.
#include "proxy/local/paired_socket_state.h"

#include "proxy/local/local_proxy_trace_events.h"

namespace vpn::proxy::local {

namespace {
constexpr uint32_t kWarn = InvalidWarn;
constexpr uint32_t kIgnore = InvalidIgnore;
constexpr const char* kBug = "BUG!! BUG!!";

bool isEndState(uint32_t state) { return state == Disconnected || state == Reset; }

bool claimFinish(PairedSocketState& pair) {
  uint8_t expected = 0;
  return pair.finishClaimed.compare_exchange_strong(expected, 1);
}

// A direction after a reset step: the transition's states, or the current
// state as both when the reset was refused.
void resetDirection(std::atomic<uint32_t>& state, uint32_t flowId, uint32_t* newState, uint32_t* oldState) {
  if (!applySocketEvent(state, flowId, ResetEvent, newState, oldState)) {
    *newState = *oldState = loadState(state);
  }
}

// After a disconnect completed on `self`: finish when the other direction
// ended in the same state and this transition changed something.
bool finishAfterDisconnect(PairedSocketState& pair, uint32_t newState, uint32_t oldState,
                           const std::atomic<uint32_t>& other) {
  const uint32_t p = loadState(other);
  if (isEndState(p) && p == newState && newState != oldState) return claimFinish(pair);
  return false;
}

}  // namespace

const uint32_t kSocketTransitions[6][6] = {
    // Start      Connecting   Established    Disconnecting  Disconnected  Reset
    {Connecting, kWarn,       kWarn,         kWarn,         kWarn,        kIgnore},  // Connect
    {kWarn,      Established, kWarn,         kWarn,         kWarn,        kIgnore},  // ConnectionComplete
    {kWarn,      kWarn,       Established,   kWarn,         kIgnore,      kIgnore},  // SendData
    {kWarn,      kWarn,       Disconnecting, kWarn,         kWarn,        kIgnore},  // Disconnect
    {kWarn,      kWarn,       kWarn,         Disconnected,  kWarn,        kIgnore},  // DisconnectComplete
    {Reset,      Reset,       Reset,         Reset,         Reset,        kIgnore},  // Reset
};

const char* socketStateName(uint32_t state) {
  static constexpr const char* kNames[] = {"Start",        "Connecting", "Established",   "Disconnecting", "Disconnected",
                                           "Reset",        "Unknown",    "InvalidIgnore", "InvalidWarn"};
  return state <= InvalidWarn ? kNames[state] : kBug;
}

const char* socketEventName(uint32_t event) {
  static constexpr const char* kNames[] = {"Connect",    "ConnectionComplete", "SendData", "Disconnect",
                                           "DisconnectComplete", "Reset", "Unknown"};
  return event <= UnknownEvent ? kNames[event] : kBug;
}

const char* pairedEventName(uint32_t event) {
  static constexpr const char* kNames[] = {"Connect",         "ConnectComplete",          "SendData",
                                           "ReceiveData",     "LocalDisconnect",          "LocalDisconnectComplete",
                                           "RemoteDisconnect", "RemoteDisconnectComplete", "LocalReset",
                                           "RemoteReset",     "Shutdown",                 "Unknown"};
  return event <= PairedUnknown ? kNames[event] : kBug;
}

uint32_t loadState(const std::atomic<uint32_t>& state) { return state.load(); }

bool applySocketEvent(std::atomic<uint32_t>& state, uint32_t flowId, uint32_t event, uint32_t* newState,
                      uint32_t* oldState) {
  if (newState) *newState = Unknown;
  if (oldState) *oldState = Unknown;
  if (event > ResetEvent) return false;
  uint32_t current = state.load();
  for (;;) {
    const uint32_t next = current <= Reset ? kSocketTransitions[event][current] : InvalidWarn;
    if (next > Reset) {
      if (next == InvalidWarn) tracePairedRefusal(flowId, socketEventName(event), socketStateName(current));
      return false;
    }
    if (state.compare_exchange_strong(current, next)) {
      if (newState) *newState = next;
      if (oldState) *oldState = current;
      return true;
    }
  }
}

uint32_t handlePairedEvent(PairedSocketState& pair, uint32_t flowId, uint32_t event, bool* finish) {
  bool ignored = false;
  bool& done = finish ? *finish : ignored;
  done = false;
  auto& a = pair.recvState;
  auto& b = pair.sendState;
  switch (event) {
    case PairedConnect:
      return applySocketEvent(a, flowId, Connect, nullptr, nullptr) && applySocketEvent(b, flowId, Connect, nullptr, nullptr);
    case PairedConnectComplete:
      return applySocketEvent(a, flowId, ConnectionComplete, nullptr, nullptr) &&
             applySocketEvent(b, flowId, ConnectionComplete, nullptr, nullptr);
    case PairedSendData:
      return applySocketEvent(b, flowId, SendData, nullptr, nullptr);
    case PairedReceiveData:
      return applySocketEvent(a, flowId, SendData, nullptr, nullptr);
    case PairedLocalDisconnect:
      return applySocketEvent(b, flowId, Disconnect, nullptr, nullptr);
    case PairedRemoteDisconnect:
      return applySocketEvent(a, flowId, Disconnect, nullptr, nullptr);
    case PairedLocalDisconnectComplete:
    case PairedRemoteDisconnectComplete: {
      const bool local = event == PairedLocalDisconnectComplete;
      auto& self = local ? b : a;
      auto& other = local ? a : b;
      uint32_t n, o;
      if (!applySocketEvent(self, flowId, DisconnectComplete, &n, &o)) return 0;
      done = finishAfterDisconnect(pair, n, o, other);
      return 1;
    }
    case PairedLocalReset:
    case PairedRemoteReset:
    case PairedShutdown: {
      uint32_t aNew, aOld, bNew, bOld;
      resetDirection(a, flowId, &aNew, &aOld);
      resetDirection(b, flowId, &bNew, &bOld);
      if (isEndState(aNew) && aNew == bNew && !(bNew == bOld && bNew == aOld)) done = claimFinish(pair);
      if (event == PairedShutdown) return 1;
      // The result of applying Reset to the event's own direction.
      const bool localSide = event == PairedLocalReset;
      return localSide ? (bNew != bOld ? 1 : 0) : (aNew != aOld ? 1 : 0);
    }
    default:
      return 0;
  }
}

}  // namespace vpn::proxy::local
