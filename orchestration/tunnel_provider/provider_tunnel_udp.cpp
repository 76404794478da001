// The provider's UDP sessions through its own tunnel: a kernel socket
// connected to the server and bound to the tunnel interface, so that its
// datagrams take every application's road through the engine.
#include "system_vpn/tunnel_udp_session.h"
#include "session/extension_state/vpn_extension_info.h"
#include "orchestration/tunnel_provider/packet_tunnel_provider_impl.h"
#include "sil/sock/bound_interface.h"

namespace krv::provider {

std::shared_ptr<netext::TunnelUdpSession> PacketTunnelProviderImpl::createUDPSessionThroughTunnel(
    const std::string& host, uint16_t port) {
  const uint32_t index = VpnExtensionInfo::getTunnelInterfaceIndex();
  if (index == 0) return nullptr;
  netext::TunnelUdpRoute route;
  route.interfaceIndex = index;
  route.bindToTunnel = [index](int fd) { return SILSock::silSockBindToInterface(fd, index) == kStatusSuccess; };
  return netext::TunnelUdpSession::create(host, port, route);
}

}  // namespace krv::provider
