// The shared double of the packet-tunnel provider as the engine reaches it
// through the engine host's bridge entry points: it records the adapter
// configurations set up, the packets written and the read requests, and
// answers with settable statuses; its TCP connections through the tunnel
// come from a factory the test sets. Install it with
// VpnExtensionInfo::setProvider. Header only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/packet/packet_parser.h"
#include "provider/extension_state/packet_tunnel_provider.h"
#include "services/session/vnic_config.h"

namespace krv::testing {

class RecordingPacketTunnelProvider final : public PacketTunnelProvider {
 public:
  void vnicReadAndQueuePackets() override { reads.fetch_add(1); }
  Status vnicWritePacket(const PacketInfo& packet) override {
    std::function<void(const std::vector<uint8_t>&)> hook;
    std::vector<uint8_t> bytes(packet.m_pktBuf.data + packet.m_startOffset,
                               packet.m_pktBuf.data + packet.m_startOffset + packet.m_network.m_totalSize);
    {
      std::lock_guard<std::mutex> g(mu);
      written.push_back(bytes);
      hook = onWrite;
    }
    if (hook) hook(bytes);
    return writeStatus.load();
  }
  void setConnected() override {
    connectedCalls.fetch_add(1);
    if (onConnected) onConnected();
  }
  // Runs inside the connected report (a test sets it before the engine runs).
  std::function<void()> onConnected;
  void setReasserting() override {}
  // Through `tunnelUdp` when a test sets it; null (no tunnel interface) otherwise.
  std::shared_ptr<krv::netext::TunnelUdpSession> createUDPSessionThroughTunnel(const std::string& host,
                                                                              uint16_t port) override {
    std::function<std::shared_ptr<krv::netext::TunnelUdpSession>(const std::string&, uint16_t)> make;
    {
      std::lock_guard<std::mutex> g(mu);
      make = tunnelUdp;
    }
    return make ? make(host, port) : nullptr;
  }
  std::function<std::shared_ptr<krv::netext::TunnelUdpSession>(const std::string&, uint16_t)> tunnelUdp;
  void setDisconnected(uint32_t) override {}
  Status applyVnicSettings(const VnicConfigInfoWithRoutes* configuration) override {
    std::lock_guard<std::mutex> g(mu);
    if (!configuration) ++noSettingsCalls;
    return setupStatus.load();
  }
  Status setupVnic(const VnicConfigInfoWithRoutes& configuration) override {
    std::lock_guard<std::mutex> g(mu);
    setups.push_back(configuration);
    return setupStatus.load();
  }
  bool isContentFilterRunning() override { return false; }
  // Through `tunnelTcp` when a test sets it; null (no tunnel interface) otherwise.
  std::shared_ptr<krv::netext::TunnelTcpConnection> createTCPConnectionThroughTunnel(
      const std::string& host, uint16_t port, bool enableTLS,
      std::weak_ptr<krv::netext::TunnelTcpTrustDelegate> trustDelegate) override {
    std::function<std::shared_ptr<krv::netext::TunnelTcpConnection>(
        const std::string&, uint16_t, bool, std::weak_ptr<krv::netext::TunnelTcpTrustDelegate>)>
        make;
    {
      std::lock_guard<std::mutex> g(mu);
      make = tunnelTcp;
    }
    return make ? make(host, port, enableTLS, std::move(trustDelegate)) : nullptr;
  }

  size_t setupCount() {
    std::lock_guard<std::mutex> g(mu);
    return setups.size();
  }
  std::vector<std::vector<uint8_t>> writtenPackets() {
    std::lock_guard<std::mutex> g(mu);
    return written;
  }

  std::mutex mu;
  std::vector<VnicConfigInfoWithRoutes> setups;
  std::vector<std::vector<uint8_t>> written;
  std::function<void(const std::vector<uint8_t>&)> onWrite;  // runs on the writer's thread
  std::function<std::shared_ptr<krv::netext::TunnelTcpConnection>(
      const std::string&, uint16_t, bool, std::weak_ptr<krv::netext::TunnelTcpTrustDelegate>)>
      tunnelTcp;
  uint32_t noSettingsCalls = 0;
  std::atomic<uint32_t> reads{0};
  std::atomic<uint32_t> connectedCalls{0};
  std::atomic<Status> setupStatus{kStatusSuccess};
  std::atomic<Status> writeStatus{kStatusSuccess};
};

}  // namespace krv::testing
