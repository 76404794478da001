// The RPC TCP proxy's answers to how the device's end of a TCP connection
// through the tunnel was completed (support/tcp/tunnel_flow_outcomes.h),
// installed while the proxy runs: an RPC TCP flow says whether the server's
// create response or its own status time-out completed it; a flow the local
// proxy carries completes only once its own connection is made, and TCP the
// tunnel carries as IP packets meets the server end to end.
#pragma once

#include "support/tcp/tunnel_flow_outcomes.h"

namespace vpn::proxy {

class RpcTcpFlowOutcomes final : public krv::support::TunnelFlowOutcomes {
 public:
  krv::support::TunnelFlowConnectOutcome connectOutcome(const SilSockAddress& local,
                                                        const SilSockAddress& remote) override;
};

}  // namespace vpn::proxy
