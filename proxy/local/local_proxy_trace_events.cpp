// The local proxy's trace functions: each tests its category first, so no
// text is chosen and nothing is encoded for a category that is not recorded.
#include "proxy/local/local_proxy_trace_events.h"

#include "base/packet/ip_protocol.h"

namespace vpn::proxy::local {

namespace {

const char* directionText(uint32_t direction) { return direction == 1 ? "->" : "<-"; }

bool flowTraced() { return evtEnabled(kLocalProxyFlowCategory, kEvtLevelDebug); }
bool dataTraced() { return evtEnabled(kLocalProxyDataCategory, kEvtLevelDebug); }

}  // namespace

void traceTcpFlowEvent(uint32_t flowId, const char* text, const SilSockAddress& local, uint32_t direction,
                       const SilSockAddress& remote) {
  if (!flowTraced()) return;
  krv::evt::report(EV_LP_TCP_FLOW, kEvtLevelDebug, flowId, text, local, directionText(direction), remote);
}

void traceTcpFlowFailure(uint32_t flowId, const char* text, const SilSockAddress& local, uint32_t direction,
                         const SilSockAddress& remote, Status status) {
  if (!flowTraced()) return;
  krv::evt::report(EV_LP_TCP_FLOW_FAILED, kEvtLevelDebug, flowId, text, local, directionText(direction), remote,
                   status);
}

void traceTcpFlowDestroyed(uint32_t flowId, const SilSockAddress& local, const SilSockAddress& remote) {
  if (!flowTraced()) return;
  krv::evt::report(EV_LP_TCP_FLOW_DESTROYED, kEvtLevelDebug, flowId, local, remote);
}

void tracePairedRefusal(uint32_t flowId, const char* eventName, const char* stateName) {
  if (!flowTraced()) return;
  krv::evt::report(EV_LP_PAIRED_REFUSED, kEvtLevelDebug, flowId, eventName, stateName);
}

void traceTcpConnected(uint32_t flowId, const SilSockAddress& local, const SilSockAddress& remote,
                       const SilSockAddress& own) {
  if (!flowTraced()) return;
  krv::evt::report(EV_LP_TCP_CONNECTED, kEvtLevelDebug, flowId, local, remote, own);
}

void traceTcpData(uint32_t flowId, const char* text, uint32_t bytes, const SilSockAddress& local, uint32_t direction,
                  const SilSockAddress& remote) {
  if (!dataTraced()) return;
  krv::evt::report(EV_LP_TCP_DATA, kEvtLevelDebug, flowId, text, bytes, local, directionText(direction), remote);
}

void traceTcpDataFailure(uint32_t flowId, const char* text, uint32_t bytes, const SilSockAddress& local,
                         uint32_t direction, const SilSockAddress& remote, Status status) {
  if (!dataTraced()) return;
  krv::evt::report(EV_LP_TCP_DATA_FAILED, kEvtLevelDebug, flowId, text, bytes, local, directionText(direction),
                   remote, status);
}

void traceFlowShutdown(uint32_t protocol, uint32_t flowId, const SilSockAddress& local, const SilSockAddress& remote,
                       const char* text) {
  if (!dataTraced()) return;
  krv::evt::report(EV_LP_FLOW_SHUTDOWN, kEvtLevelDebug, ipProtocolName(static_cast<uint8_t>(protocol)), flowId,
                   local, remote, text);
}

void traceTcpFlowControl(uint32_t flowId, uint32_t sends, uint32_t off, const SilSockAddress& local,
                         uint32_t direction, const SilSockAddress& remote) {
  if (!dataTraced()) return;
  krv::evt::report(EV_LP_TCP_FLOW_CONTROL, kEvtLevelDebug, flowId, sends == 1 ? "Sends" : "Receives",
                   off == 1 ? "off" : "on", local, directionText(direction), remote);
}

}  // namespace vpn::proxy::local
