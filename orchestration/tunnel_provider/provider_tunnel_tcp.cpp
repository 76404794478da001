// The provider's TCP connections through its own tunnel: a kernel socket
// bound to the tunnel interface, names looked up through the session's
// tunnel DNS servers on that interface.
#include <net/if.h>

#include "system_vpn/tunnel_tcp_connection.h"
#include "session/extension_state/vpn_extension_info.h"
#include "orchestration/tunnel_provider/packet_tunnel_provider_impl.h"
#include "session/vpn_addresses.h"
#include "sil/sock/bound_interface.h"

namespace krv::provider {

std::shared_ptr<netext::TunnelTcpConnection> PacketTunnelProviderImpl::createTCPConnectionThroughTunnel(
    const std::string& host, uint16_t port, bool enableTLS, std::weak_ptr<netext::TunnelTcpTrustDelegate> trustDelegate) {
  const uint32_t index = VpnExtensionInfo::getTunnelInterfaceIndex();
  char name[IF_NAMESIZE] = {};
  if (index == 0 || !::if_indextoname(index, name)) return nullptr;
  netext::TunnelTcpRoute route;
  route.interfaceIndex = index;
  route.interfaceName = name;
  for (const SilAddress& server : vpnGetDnsServerAddresses()) route.dnsServers.push_back(silAddressText(server));
  route.bindToTunnel = [index](int fd) { return SILSock::silSockBindToInterface(fd, index) == kStatusSuccess; };
  return netext::TunnelTcpConnection::create(host, port, enableTLS, std::move(trustDelegate), std::move(route));
}

}  // namespace krv::provider
