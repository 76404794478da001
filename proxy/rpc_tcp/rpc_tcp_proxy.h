// The RPC TCP proxy's entry points: its registration with the proxy bridge,
// the sending of RPC TCP messages through the session core, the handler of
// the server's RPC TCP messages, the reaction to the VPN going up or down and
// the session's flow on/off.
//
// Flows run on the single RPC TCP worker of the "toss-proxy" pool with their
// timers on the timer service, through the engine's RpcTcpFlowHost. Tests may
// install another host (rpcTcpSetHost) to drive the same code in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "proxy/rpc_tcp/rpc_tcp_flow.h"
#include "core/status.h"

struct ClientDevice;

namespace vpn::proxy {

// The message size assumed while the tunnel has not reported one.
constexpr uint32_t kRpcTcpDefaultMaxMessageSize = 1400;

// The host flows use: the engine's unless a test installed another (null
// restores the engine's). Set only while no flow exists.
RpcTcpFlowHost& rpcTcpHost();
void rpcTcpSetHost(RpcTcpFlowHost* host);

// (largest RPC message - 26) with the two low bits cleared.
uint32_t rpcTcpMaxPayload();

// Sends one RPC TCP message as a request of the session core: draws the
// sequence (written to *sequence when given), sends also while the session is
// flow-controlled, with priority when flush is set and the given lifetime (0:
// none). 0x80000008 without a client session (nothing sent); 0x80000001 when
// the request cannot be allocated; else 0, also when the send failed (then
// counted, and the completion runs with 0x80000000). The completion runs
// with the transport's status once the request is done.
Status rpcTcpSendRequest(uint16_t type, const RpcTcpPayload& payload, bool flush, uint32_t lifetimeMs,
                         RpcTcpCompletion completion, uint16_t* sequence);

// The server's RPC TCP message (types 63, 66, 67, 68, 75) for the session:
// 0x80000006 for a payload shorter than 8 bytes (nothing counted), else 0
// whatever became of it (drops are counted as receive errors).
Status rpcTcpReceiveMessage(ClientDevice* session, uint16_t type, uint16_t sequence, const uint8_t* payload,
                            uint32_t length);
// Registers rpcTcpReceiveMessage for the five types with the engine thread's
// client message table.
void rpcTcpRegisterMessageHandlers();

// Proxy type 0 with the proxy bridge (packets are not taken yet; TCP flows
// are), and its removal.
Status rpcTcpCreateProxy();
void rpcTcpDestroyProxy();
// The bridge's TCP-flow callback of proxy type 0.
Status rpcProxyCreateTcpFlow(const std::shared_ptr<TcpSocket>& socket, const SilSockAddress& local,
                             const SilSockAddress& remote, const VPN_FLOW_PARAMS& params, TcpSocketEvents** owner);

// The flow entry's side of a connection (flow table, TCP): its owner and
// the name of the rule that admitted it (0x80000009 without an entry), and
// the attachment of a flow as the entry's RPC proxy context, whose close
// ends the flow and whose snapshots read the flow's statistics.
Status rpcTcpReadFlowPolicy(const SilSockAddress& local, const SilSockAddress& remote, RpcTcpFlowPolicy* out);
void rpcTcpAttachFlowContext(const std::shared_ptr<RpcTcpFlow>& flow);

// The VPN connection came up (nothing to restore) / went down: every flow is
// closed locally with status 0 and no close request, then `done` runs (on the
// worker). Both post work to the worker: never wait for `done` on it.
Status rpcTcpVpnConnect();
Status rpcTcpVpnDisconnect(std::function<void()> done);
// The session's flow on (nonzero) or off (0): the flow-on word is set at once;
// flow on is also pushed to every flow so that held data moves again.
Status rpcTcpSetSessionState(ClientDevice* session, uint32_t state);

}  // namespace vpn::proxy
