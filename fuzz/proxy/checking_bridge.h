// The proxy bridge of the local proxy fuzz targets: it aborts on a packet to
// the device that is not the local proxy's (type 1), did not parse or is
// longer than 1500 bytes. With `icmpChecksums`, every whole packet must
// also be an ICMP or ICMPv6 message whose checksums hold.
#pragma once

#include <cstdlib>
#include <memory>

#include "net/packet/packet_parser.h"
#include "proxy/bridge/proxy_bridge.h"
#include "base/packet/checksum.h"

namespace proxy_fuzz {

class CheckingBridge final : public vpn::proxy::ProxyBridge {
 public:
  explicit CheckingBridge(bool icmpChecksums) : icmpChecksums_(icmpChecksums) {}

  void processPacket(const PacketInfo&) override {}
  Status registerProxy(int32_t, const vpn::proxy::ProxyCallbacks*) override { return kStatusSuccess; }
  void unregisterProxy(int32_t) override {}
  void writePacket(int32_t type, const PacketInfo& packet, uint32_t) override {
    if (type != 1 || packet.m_status != kStatusSuccess || packet.m_network.m_totalSize > 1500) abort();
    if (!icmpChecksums_ || packet.m_network.m_isFragment) return;
    if (packet.isIpv4() && packet.m_transport.m_protocol == 1) {
      if (ipv4HeaderChecksum(packet.m_network.m_ipv4) != 0) abort();
      if (icmpv4Checksum(packet.m_network.m_ipv4, packet.m_transport.m_icmp) != 0) abort();
    } else if (packet.isIpv6() && packet.m_transport.m_protocol == 58) {
      const uint32_t length = packet.m_transport.m_headerSize + packet.m_transport.m_dataSize;
      if (icmpv6Checksum(packet.m_network.m_ipv6, packet.m_transport.m_icmpv6, length) != 0) abort();
    } else {
      abort();
    }
  }
  Status connect(std::shared_ptr<vpn::proxy::TcpSocket>*, int32_t, const SilSockAddress&, const SilSockAddress&,
                 vpn::proxy::TcpSocketEvents*) override {
    return kStatusInvalidState;
  }

 private:
  const bool icmpChecksums_;
};

}  // namespace proxy_fuzz
