// The RPC TCP flow's state machine: eleven states, fifteen events and the
// table of next states.
//
// A flow moves only through rpcTcpFireEvent: a cell marked invalid leaves the
// state as it is, counts s_flowStateErrors of the RPC proxy's TCP group and
// answers false. A valid event whose next state equals the current one is a
// pure check (SendData and ReceiveData in the data-carrying states).
// Every call runs in the flow's work pass, so the state needs no lock.
#pragma once

#include <cstdint>

namespace vpn::proxy {

enum class RpcTcpFlowState : uint32_t {
  Start = 0,
  Connecting = 1,
  ConnectingStatusPending = 2,
  ConnectingStatusComplete = 3,
  ConnectingStatusTimeout = 4,
  Established = 5,
  LocalShutdown = 6,
  RemoteShutdown = 7,
  Disconnected = 8,
  Closing = 9,
  Closed = 10,
  Invalid = 11,
};
constexpr uint32_t kRpcTcpFlowStateCount = 11;

enum class RpcTcpFlowEvent : uint32_t {
  CreateRequest = 0,
  StatusRequest = 1,
  StatusResponse = 2,
  StatusResponseTimeout = 3,
  CreateResponse = 4,
  LocalConnectComplete = 5,
  AcceptResponse = 6,
  SendData = 7,
  ReceiveData = 8,
  LocalDisconnect = 9,
  RemoteDisconnect = 10,
  LocalReset = 11,
  RemoteReset = 12,
  Close = 13,
  CloseComplete = 14,
};
constexpr uint32_t kRpcTcpFlowEventCount = 15;

// The traced names ("StartState", ..., "InvalidState"; "CreateRequestEvent",
// ...). Out-of-range values give "".
const char* rpcTcpFlowStateName(RpcTcpFlowState state);
const char* rpcTcpFlowEventName(RpcTcpFlowEvent event);

// The table cell: the next state, or Invalid (also for out-of-range input).
RpcTcpFlowState rpcTcpNextState(RpcTcpFlowEvent event, RpcTcpFlowState state);

// One step: on a valid cell stores the next state and returns true; on an
// invalid one counts the state error and returns false, state unchanged.
bool rpcTcpFireEvent(RpcTcpFlowState& state, RpcTcpFlowEvent event);

}  // namespace vpn::proxy
