// PacketTunnelProviderImpl: the extension's packet-tunnel provider, created
// for a VPN profile and driven by the system (TunnelProvider: start, stop,
// sleep, wake) and by the engine (PacketTunnelProvider: packet reads and
// writes, network settings, connected and disconnected reports).
//
// It holds one reference of the engine host from creation to destruction.
// Start and stop go through the process-wide provider state
// (provider_state.h); the start waits for the tunnel to come up and its
// completion runs exactly once: when the engine reports the tunnel connected
// (its settings on the interface), or with the stop's reason as its error at
// a stop or destruction that comes first. Lifecycle here; the packet path in provider_packet_path.cpp,
// the network settings in provider_network_settings.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "system_vpn/tunnel_provider_host.h"
#include "session/extension_state/packet_tunnel_provider.h"
#include "orchestration/engine_host/protocol_configuration.h"

class TessaruClient;

namespace krv::provider {

inline constexpr char kProviderErrorDomain[] = "com.korvalis.Tessaru.ErrorDomain";
inline constexpr char kNotificationAppConfig[] = "com.korvalis.Tessaru.notification.appconfig";
inline constexpr char kNotificationStopped[] = "com.korvalis.Tessaru.notification.stopped";
inline constexpr char kAlreadyStartedText[] = "Cannot start tunnel because it is already started.";

class PacketTunnelProviderImpl final : public PacketTunnelProvider,
                                       public netext::TunnelProvider,
                                       public std::enable_shared_from_this<PacketTunnelProviderImpl> {
 public:
  // `host`: a reference of the engine host the provider takes over; null
  // acquires the process's host. Null when no host can be had.
  static std::shared_ptr<PacketTunnelProviderImpl> create(netext::TunnelProviderServices& services,
                                                          TunnelProtocolConfiguration protocol,
                                                          uint32_t routingMethod, TessaruClient* host = nullptr);
  ~PacketTunnelProviderImpl() override;
  PacketTunnelProviderImpl(const PacketTunnelProviderImpl&) = delete;
  PacketTunnelProviderImpl& operator=(const PacketTunnelProviderImpl&) = delete;

  // --- the system's calls ---
  void startTunnelWithOptions(const netext::StartOptions& options, netext::StartCompletion completion) override;
  void stopTunnelWithReason(int64_t reason, netext::Completion completion) override;
  void sleepWithCompletionHandler(netext::Completion completion) override;
  void wake() override;

  // --- the engine's calls ---
  void vnicReadAndQueuePackets() override { vnicReadAndQueuePackets(nullptr); }
  void vnicReadAndQueuePackets(void* context);
  Status vnicWritePacket(const PacketInfo& packet) override;
  void setConnected() override;
  void setReasserting() override;
  void setDisconnected(uint32_t reason) override;
  // A socket connected to the server and bound to the tunnel interface the
  // virtual adapter found (provider_tunnel_udp.cpp).
  std::shared_ptr<netext::TunnelUdpSession> createUDPSessionThroughTunnel(const std::string& host,
                                                                         uint16_t port) override;
  // Completes a start still waiting: with no error, or with `error` (a start
  // the tunnel never came up for).
  void completePendingStart(const netext::OptionalError& error = std::nullopt);
  Status applyVnicSettings(const VnicConfigInfoWithRoutes* configuration) override;
  Status setupVnic(const VnicConfigInfoWithRoutes& configuration) override;
  // Applies the settings, or takes them off (null), waiting at most the apply
  // timeout for the system; 0x80000004 on time-out (a late answer is ignored).
  Status applyNetworkSettings(const netext::TunnelNetworkSettings* settings);
  bool isContentFilterRunning() override;
  // Over the tunnel interface the virtual adapter found, with the session's
  // tunnel DNS servers (provider_tunnel_tcp.cpp).
  std::shared_ptr<netext::TunnelTcpConnection> createTCPConnectionThroughTunnel(
      const std::string& host, uint16_t port, bool enableTLS,
      std::weak_ptr<netext::TunnelTcpTrustDelegate> trustDelegate) override;

  // Stops the engine with the disconnect reason.
  void stopTunnel(uint32_t reason);
  static netext::ProviderError errorForDisconnectReason(uint32_t reason);
  void logPacketTunnelProviderEvent(const std::string& text) const;
  const std::string& serverAddress() const { return serverAddress_; }
  bool hasPendingStart() const;
  int32_t readsStarted() const { return numVnicReadsStarted_.load(); }
  int32_t readsCompleted() const { return numVnicReadsCompleted_.load(); }

  // How long an apply of network settings waits for the system.
  static constexpr uint64_t kApplyTimeoutMs = 10'000;

 private:
  PacketTunnelProviderImpl(netext::TunnelProviderServices& services, TunnelProtocolConfiguration protocol,
                           uint32_t routingMethod, TessaruClient* host);

  void abortStartWithError(const netext::OptionalError& error, const netext::StartCompletion& completion);
  void startTessaruTunnelWithCompletionHandler(netext::StartCompletion completion);
  void dispatchWrite();
  void runWriter();
  void writePacketArray(const std::vector<netext::NetextPacket>& packets, uint32_t tick);

  netext::TunnelProviderServices& services_;
  TunnelProtocolConfiguration protocol_;
  uint32_t routingMethod_;
  std::string serverAddress_;
  TessaruClient* tessaru_;
  std::atomic<int32_t> numVnicReadsStarted_{0};
  std::atomic<int32_t> numVnicReadsCompleted_{0};
  mutable std::mutex pendingMutex_;
  netext::StartCompletion pendingStartCompletion_;
};

// The process-wide pieces of the provider's unit (tests).
void providerUnitResetForTesting();

}  // namespace krv::provider
