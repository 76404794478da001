#include "proxy/rpc_tcp/rpc_tcp_flow_outcomes.h"

#include "proxy/flow/flow_entry.h"
#include "proxy/flow/flow_table.h"
#include "proxy/rpc_tcp/rpc_tcp_proxy.h"
#include "proxy/rpc_tcp/rpc_tcp_table.h"
#include "net/packet/flow_key.h"
#include "services/session/session_services.h"

namespace vpn::proxy {

using krv::support::TunnelFlowConnectOutcome;

TunnelFlowConnectOutcome RpcTcpFlowOutcomes::connectOutcome(const SilSockAddress& local,
                                                            const SilSockAddress& remote) {
  const std::shared_ptr<FlowTable> table = flowTable();
  const std::shared_ptr<FlowEntry> entry =
      table ? table->findFlow(FlowKey{toSockAddrRecord(local), toSockAddrRecord(remote), 6}) : nullptr;
  if (!entry) return TunnelFlowConnectOutcome::kUnknown;
  uint32_t type;
  {
    FlowLockGuard guard(*entry);
    type = entry->proxyType.load();
  }
  if (type == LocalProxy) return TunnelFlowConnectOutcome::kServerAnswered;
  if (type != RpcProxy) return TunnelFlowConnectOutcome::kUnknown;
  if (rpcTcpProxyMode() == 1) return TunnelFlowConnectOutcome::kServerAnswered;
  const std::shared_ptr<RpcTcpFlow> flow = rpcTcpHost().table().find(entry->flowId);
  if (!flow || !sockAddressIpEqual(&flow->localEndpoint(), &local)) return TunnelFlowConnectOutcome::kUnknown;
  switch (flow->connectOutcome()) {
    case RpcTcpFlow::ConnectOutcome::kServerConnected: return TunnelFlowConnectOutcome::kServerAnswered;
    case RpcTcpFlow::ConnectOutcome::kCompletedLocally: return TunnelFlowConnectOutcome::kCompletedLocally;
    case RpcTcpFlow::ConnectOutcome::kPending: break;
  }
  return TunnelFlowConnectOutcome::kUnknown;
}

}  // namespace vpn::proxy
