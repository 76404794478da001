#include "proxy/rpc_tcp/rpc_tcp_flow_state.h"

#include "proxy/statistics/proxy_statistics.h"

namespace vpn::proxy {
namespace {

constexpr uint8_t X = 11;  // invalid cell

// Rows: events; columns: current state 0..10.
constexpr uint8_t kRpcTcpTransitions[kRpcTcpFlowEventCount][kRpcTcpFlowStateCount] = {
    /* CreateRequest         */ {1, X, X, X, X, X, X, X, X, X, X},
    /* StatusRequest         */ {X, 2, X, X, X, X, X, X, X, X, X},
    /* StatusResponse        */ {X, X, 3, X, X, X, X, X, X, X, X},
    /* StatusResponseTimeout */ {X, X, 4, X, X, X, X, X, X, X, X},
    /* CreateResponse        */ {X, 5, 5, 5, 5, X, X, X, X, X, X},
    /* LocalConnectComplete  */ {X, 8, 8, 3, 4, 5, X, X, X, X, X},
    /* AcceptResponse        */ {5, X, X, X, X, X, X, X, X, X, X},
    /* SendData              */ {X, X, X, X, X, 5, 6, 7, X, X, X},
    /* ReceiveData           */ {X, X, X, X, X, 5, 6, 7, X, X, X},
    /* LocalDisconnect       */ {X, 8, 8, 8, 8, 6, X, 8, X, X, X},
    /* RemoteDisconnect      */ {X, X, X, X, X, 7, 8, X, X, X, X},
    /* LocalReset            */ {X, 8, 8, 8, 8, 8, 8, 8, 8, X, X},
    /* RemoteReset           */ {X, 8, 8, 8, 8, 8, 8, 8, X, X, X},
    /* Close                 */ {9, 9, 9, 9, 9, 9, 9, 9, 9, X, X},
    /* CloseComplete         */ {X, X, X, X, X, X, X, X, X, 10, X},
};

constexpr const char* kRpcTcpStateNames[] = {
    "StartState",          "ConnectingState",    "Connecting_StatusPending", "Connecting_StatusComplete",
    "Connecting_StatusTimeout", "EstablishedState", "LocalShutdownState",   "RemoteShutdownState",
    "DisconnectedState",   "ClosingState",       "ClosedState",              "InvalidState",
};

constexpr const char* kRpcTcpEventNames[] = {
    "CreateRequestEvent",   "StatusRequestEvent",   "StatusResponseEvent",  "StatusResponseTimeoutEvent",
    "CreateResponseEvent",  "LocalConnectCompleteEvent", "AcceptResponseEvent", "SendDataEvent",
    "ReceiveDataEvent",     "LocalDisconnectEvent", "RemoteDisconnectEvent", "LocalResetEvent",
    "RemoteResetEvent",     "CloseEvent",           "CloseCompleteEvent",
};

}  // namespace

const char* rpcTcpFlowStateName(RpcTcpFlowState state) {
  auto i = static_cast<uint32_t>(state);
  return i <= kRpcTcpFlowStateCount ? kRpcTcpStateNames[i] : "";
}

const char* rpcTcpFlowEventName(RpcTcpFlowEvent event) {
  auto i = static_cast<uint32_t>(event);
  return i < kRpcTcpFlowEventCount ? kRpcTcpEventNames[i] : "";
}

RpcTcpFlowState rpcTcpNextState(RpcTcpFlowEvent event, RpcTcpFlowState state) {
  auto e = static_cast<uint32_t>(event);
  auto s = static_cast<uint32_t>(state);
  if (e >= kRpcTcpFlowEventCount || s >= kRpcTcpFlowStateCount) {
    return RpcTcpFlowState::Invalid;
  }
  return static_cast<RpcTcpFlowState>(kRpcTcpTransitions[e][s]);
}

bool rpcTcpFireEvent(RpcTcpFlowState& state, RpcTcpFlowEvent event) {
  RpcTcpFlowState next = rpcTcpNextState(event, state);
  if (next == RpcTcpFlowState::Invalid) {
    proxyStatistics().rpcProxy.s_tcp.s_flowStateErrors.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  state = next;
  return true;
}

}  // namespace vpn::proxy
