// The packet tunnel provider as a benchmark's HTTP client sees it: only its
// TCP connections through the tunnel, made the way the daemon's provider
// makes them (the platform's tunnel connection on a device such as utun0,
// names looked up through the given DNS server on it). No packets, no UDP
// sessions. Header only: the programs that use it need no extra library
// (krv_bench_support interposes the allocator and is not for them).
#pragma once

#include <net/if.h>

#include <memory>
#include <string>

#include "system_vpn/tunnel_tcp_connection.h"
#include "session/extension_state/packet_tunnel_provider.h"
#include "session/extension_state/vpn_extension_info.h"
#include "sil/sock/bound_interface.h"

namespace krv::bench {

class BenchTunnelProvider final : public PacketTunnelProvider {
 public:
  // With a device: the provider, installed as the process's; the caller
  // keeps it (the extension info holds it weakly). Without: nothing.
  static std::shared_ptr<PacketTunnelProvider> install(const std::string& device, const std::string& dns) {
    if (device.empty()) return nullptr;
    auto provider = std::make_shared<BenchTunnelProvider>(device, dns);
    VpnExtensionInfo::setProvider(provider);
    return provider;
  }

  BenchTunnelProvider(std::string device, std::string dns) : device_(std::move(device)), dns_(std::move(dns)) {}
  void vnicReadAndQueuePackets() override {}
  Status vnicWritePacket(const PacketInfo&) override { return kStatusSuccess; }
  void setConnected() override {}
  void setReasserting() override {}
  void setDisconnected(uint32_t) override {}
  Status applyVnicSettings(const VnicConfigInfoWithRoutes*) override { return kStatusSuccess; }
  Status setupVnic(const VnicConfigInfoWithRoutes&) override { return kStatusSuccess; }
  bool isContentFilterRunning() override { return false; }
  std::shared_ptr<netext::TunnelTcpConnection> createTCPConnectionThroughTunnel(
      const std::string& host, uint16_t port, bool enableTLS,
      std::weak_ptr<netext::TunnelTcpTrustDelegate> trustDelegate) override {
    const uint32_t index = if_nametoindex(device_.c_str());
    if (index == 0) return nullptr;
    netext::TunnelTcpRoute route;
    route.interfaceIndex = index;
    route.interfaceName = device_;
    route.dnsServers = {dns_};
    route.bindToTunnel = [index](int fd) { return SILSock::silSockBindToInterface(fd, index) == kStatusSuccess; };
    return netext::TunnelTcpConnection::create(host, port, enableTLS, std::move(trustDelegate), std::move(route));
  }
  // The benchmarks speak HTTP only.
  std::shared_ptr<netext::TunnelUdpSession> createUDPSessionThroughTunnel(const std::string&, uint16_t) override {
    return nullptr;
  }

 private:
  std::string device_;
  std::string dns_;
};

}  // namespace krv::bench
