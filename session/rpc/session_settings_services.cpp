// The session core's answers from the copies of the pushed settings.
#include "session/rpc/session_core_services_impl.h"
#include "services/session/session_pushed_settings.h"

bool SessionCoreServicesImpl::clientVerboseDevcapReporting() {
  return sessionPushedSettings().verboseDevcapReporting != 0;
}
bool SessionCoreServicesImpl::clientNacVerbosePolling() { return sessionPushedSettings().nacVerbosePolling != 0; }
uint32_t SessionCoreServicesImpl::rpcTcpProxyMode() { return sessionPushedSettings().tcpProxyMode; }
uint32_t SessionCoreServicesImpl::clientTcpProxyMode() { return sessionPushedSettings().tcpProxyMode; }
uint32_t SessionCoreServicesImpl::clientDefaultDispatchQueue() { return sessionPushedSettings().dispatchQueue; }
bool SessionCoreServicesImpl::ztnaModeEnabled() { return sessionPushedSettings().ztnaMode; }
ReputationSettings SessionCoreServicesImpl::reputationSettings() {
  const SessionPushedSettings& s = sessionPushedSettings();
  return ReputationSettings{s.reputationBlockLevel, s.reputationExpirationSeconds, s.reputationRequestTimeoutMs,
                            s.collectReputation};
}
// Multicast stays off until the server pushes "A_ZAN_FilterMulticast" as 0
// (the copies start at the filtering defaults), and is proxied only through a
// server whose version knows it.
ProxyMulticastSettings SessionCoreServicesImpl::proxyMulticastSettings() {
  const SessionPushedSettings& s = sessionPushedSettings();
  ProxyMulticastSettings out;
  out.multicastEnabled = s.filterMulticast == 0;
  out.minimumMulticastTtl = s.minimumMulticastTtl;
  out.linkLocalMulticastAllowed = s.filterLinkLocalMulticast == 0;
  out.serverMulticastCapable = s.serverMulticastCapable;
  return out;
}
uint32_t SessionCoreServicesImpl::clientUseLocalProxyForPassthrough() {
  return sessionPushedSettings().useLocalProxyForPassthrough;
}
uint32_t SessionCoreServicesImpl::rpcTcpUnackedReceiveWindowMax() {
  return sessionPushedSettings().tcpFlowUnackedReceiveWindowMax;
}
uint32_t SessionCoreServicesImpl::clientDatagramExpireTimeMs() { return sessionPushedSettings().datagramExpireTimeMs; }
uint32_t SessionCoreServicesImpl::clientDefaultDatagramRtqor() { return sessionPushedSettings().defaultDatagramRtqor; }
