// The packet-tunnel provider double of the end-to-end cases that run the
// system's own HTTP client in this test process in dev: its connections
// through the tunnel are made by the same platform function as the daemon's
// provider makes them, bound to the daemon's utun0.
#pragma once

#include <net/if.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "system_vpn/tunnel_tcp_connection.h"
#include "sil/sock/bound_interface.h"
#include "sil/sock/socket.h"
#include "tests/fixtures/recording_packet_tunnel_provider.h"

namespace krv::e2e {

// Call it inside dev. `dnsServers` resolve names; each connection made
// counts in `*made` when given.
inline std::shared_ptr<testing::RecordingPacketTunnelProvider> utunProvider(std::vector<std::string> dnsServers,
                                                                             std::atomic<int>* made = nullptr) {
  auto provider = std::make_shared<testing::RecordingPacketTunnelProvider>();
  const uint32_t utun = if_nametoindex("utun0");
  provider->tunnelTcp = [utun, dnsServers = std::move(dnsServers), made](
                            const std::string& host, uint16_t port, bool tls,
                            std::weak_ptr<netext::TunnelTcpTrustDelegate> delegate) {
    if (made) ++*made;
    netext::TunnelTcpRoute route;
    route.interfaceIndex = utun;
    route.interfaceName = "utun0";
    route.dnsServers = dnsServers;
    route.bindToTunnel = [utun](int fd) { return SILSock::silSockBindToInterface(fd, utun) == kStatusSuccess; };
    return netext::TunnelTcpConnection::create(host, port, tls, std::move(delegate), std::move(route));
  };
  return provider;
}

}  // namespace krv::e2e
