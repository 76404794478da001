// ProviderHostService: the provider host of the daemon. It answers the
// control socket's requests by playing the system: a start loads the VPN
// configuration of the named profile, creates the packet-tunnel provider for
// it (a new one when the profile changed while stopped) and starts it with
// the request's options, or, when that profile's tunnel runs already, asks
// its session for the connection now (a pending reconnect is made at once;
// the answer's note says what happened); stop, sleep and wake go to the
// current provider;
// status answers the provider's state, the session's connection state and
// the error of the last start; filter start and stop go to the content
// filter's host. Every call of the system is queued on the
// provider queue, so a request is answered at once (a start with status 2,
// pending).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/netext/provider_control.h"
#include "platform/netext/tunnel_provider_host.h"
#include "platform/netext/vpn_configuration_store.h"

class TessaruClient;
struct TunnelProtocolConfiguration;

namespace krv::provider {

class PacketTunnelProviderImpl;

class ProviderHostService {
 public:
  struct Parts {
    dispatch::Dispatcher* dispatcher = nullptr;
    netext::PacketFlow* flow = nullptr;
    netext::NetworkSettingsApplier* applier = nullptr;
    std::string configurationFolder;  // the VPN configuration store's folder
    std::string socketPath;           // empty: no control socket (requests through handle only)
    // A reference of the engine host for a new provider; unset: the process's host.
    std::function<TessaruClient*()> engineHost;
    // The content filter's host, which answers filter start and stop (given
    // the profile's VPN configuration for a start); unset: no content filter.
    std::function<netext::ProviderControlResponse(const netext::ProviderControlRequest&,
                                                   const netext::VpnConfiguration*)>
        contentFilter;
  };

  static std::unique_ptr<ProviderHostService> create(Parts parts, Status* status);
  ~ProviderHostService();
  ProviderHostService(const ProviderHostService&) = delete;
  ProviderHostService& operator=(const ProviderHostService&) = delete;

  netext::ProviderControlResponse handle(const netext::ProviderControlRequest& request);
  netext::TunnelProviderHost& system() { return *system_; }
  std::shared_ptr<PacketTunnelProviderImpl> provider();

 private:
  explicit ProviderHostService(Parts parts);
  void answerStartOfRunningTunnel(const std::string& profile, netext::ProviderControlResponse* response);

  Parts parts_;
  std::unique_ptr<netext::TunnelProviderHost> system_;
  netext::VpnConfigurationStore store_;
  std::mutex mu_;
  std::shared_ptr<PacketTunnelProviderImpl> provider_;
  std::string profile_;
  // The error the last start completed with; written by the completion on a
  // queue of the system, read by status.
  struct StartOutcome {
    std::mutex mu;
    netext::OptionalError error;
  };
  std::shared_ptr<StartOutcome> lastStart_ = std::make_shared<StartOutcome>();
  std::unique_ptr<netext::ProviderControlServer> server_;
};

// The protocol configuration of a VPN configuration record.
::TunnelProtocolConfiguration protocolConfigurationOf(const netext::VpnConfiguration& configuration);

}  // namespace krv::provider
