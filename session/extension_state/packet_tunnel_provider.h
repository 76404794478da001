// PacketTunnelProvider: what the engine asks of the packet-tunnel provider
// that the system created for the current VPN profile. The provider
// implements it; the shared extension state keeps a weak reference to the
// current one, and the engine reaches it only through the engine host's
// bridge entry points (session/engine_bridge/engine_bridge.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"

struct PacketInfo;
struct VnicConfigInfoWithRoutes;
namespace krv::netext {
class TunnelTcpConnection;
class TunnelTcpTrustDelegate;
class TunnelUdpSession;
}  // namespace krv::netext

class PacketTunnelProvider {
 public:
  virtual ~PacketTunnelProvider() = default;

  // Keeps one packet read of the tunnel interface outstanding.
  virtual void vnicReadAndQueuePackets() = 0;
  // Writes one parsed packet to the tunnel interface.
  virtual Status vnicWritePacket(const PacketInfo& packet) = 0;
  virtual void setConnected() = 0;
  virtual void setReasserting() = 0;
  // The engine dropped the session for good (a hard disconnect): the provider
  // stops the tunnel with the reason and cancels it.
  virtual void setDisconnected(uint32_t reason) = 0;
  // A UDP session to the numeric address `host` and `port` through the
  // tunnel (system_vpn/tunnel_udp_session.h); null while the provider
  // has no tunnel interface.
  virtual std::shared_ptr<krv::netext::TunnelUdpSession> createUDPSessionThroughTunnel(const std::string& host,
                                                                                      uint16_t port) = 0;
  // Applies the virtual adapter's configuration; null applies no settings.
  virtual Status applyVnicSettings(const VnicConfigInfoWithRoutes* configuration) = 0;
  virtual Status setupVnic(const VnicConfigInfoWithRoutes& configuration) = 0;
  virtual bool isContentFilterRunning() = 0;
  // A TCP connection to host and port through the tunnel, connecting at
  // once (system_vpn/tunnel_tcp_connection.h): TLS when asked, the
  // server's chain judged as the trust delegate (held weakly) says; null
  // while the provider has no tunnel interface.
  virtual std::shared_ptr<krv::netext::TunnelTcpConnection> createTCPConnectionThroughTunnel(
      const std::string& host, uint16_t port, bool enableTLS,
      std::weak_ptr<krv::netext::TunnelTcpTrustDelegate> trustDelegate) = 0;
};
