// ProviderHostService: the provider host of the daemon. It answers the
// control socket's requests by playing the system: a start loads the VPN
// configuration of the named profile, creates the packet-tunnel provider for
// it (a new one when the profile changed while stopped) and starts it with
// the request's options, or, when that profile's tunnel runs already, asks
// its session for the connection now (a pending reconnect is made at once;
// the answer's note says what happened); stop, sleep and wake go to the
// current provider;
// status answers the provider's state, the session's connection state and
// the error of the last start, and, while a prompt holds the session, a note
// that says so (with the refusal of the credentials and its reason when the
// prompt follows one; a start of that tunnel then fails with the same
// words instead of sending the refused credentials again); filter start and stop go to the content
// filter's host. Every call of the system is queued on the
// provider queue, so a request is answered at once (a start with status 2,
// pending).
//
// It is also the system's VPN configuration store for the application: list
// (every record with its system VPN status), save, remove, and the content
// filter's configuration record (filter load and save; a record saved
// enabled starts the filter, disabled stops it, and a daemon that starts
// with an enabled record starts the filter).
//
// The system VPN status (NEVPNStatus) of each profile is kept here: 1 for
// every profile that does not run; a start accepted makes it 2, the start's
// completion 3 (1 when it failed); the provider's reasserting flag 4 and
// back to 3; a stop or the provider's cancel 5, then 1 when the stop has
// completed; 0 for a record that does not read back valid. Every change
// calls `vpnStatusChanged` once (the daemon posts
// netext::kSystemVpnStatusNotification).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "system_vpn/provider_control.h"
#include "system_vpn/tunnel_provider_host.h"
#include "system_vpn/vpn_configuration_store.h"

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
    // The installed application, admitted to the control socket for its
    // commands; unset: root and the daemon's own user only.
    std::optional<netext::ControlApplication> application;
    // Called once for every change of a profile's system VPN status (from
    // the thread that made it); unset: nobody is told.
    std::function<void()> vpnStatusChanged;
    // The content filter's configuration record; empty: beside the
    // configuration folder (filterConfigurationPathFor).
    std::string filterConfigurationPath;
  };

  static std::unique_ptr<ProviderHostService> create(Parts parts, Status* status);
  ~ProviderHostService();
  ProviderHostService(const ProviderHostService&) = delete;
  ProviderHostService& operator=(const ProviderHostService&) = delete;

  netext::ProviderControlResponse handle(const netext::ProviderControlRequest& request);
  netext::TunnelProviderHost& system() { return *system_; }
  std::shared_ptr<PacketTunnelProviderImpl> provider();
  // The system VPN status of a profile (as list answers it).
  int32_t vpnStatus(const std::string& profile);
  netext::ProviderControlServer* controlServer() { return server_.get(); }

 private:
  explicit ProviderHostService(Parts parts);
  void answerStartOfRunningTunnel(const std::string& profile, netext::ProviderControlResponse* response);
  std::vector<netext::ControlProfileEntry> listProfiles();
  netext::ProviderControlResponse saveProfile(const netext::VpnConfiguration& configuration);
  netext::ProviderControlResponse saveFilter(const netext::FilterConfigurationRecord& record);
  // Starts (or restarts with the record's configuration) or stops the content
  // filter as the record says.
  netext::ProviderControlResponse applyFilterRecord(const netext::FilterConfigurationRecord& record);

  // The system VPN statuses, shared with the completions and the host's
  // events, which may come after the service is gone. Lock rules: `mu` is
  // held only to read or change the table, never across `changed`.
  struct VpnStatusBook {
    std::mutex mu;
    std::map<std::string, int32_t> statuses;  // profiles whose status is not 1
    std::map<std::string, uint64_t> starts;   // the latest start of each profile
    std::string tunnelProfile;                // the profile of the current provider
    std::set<std::string> stopRequested;      // stopped on request, not started since
    std::map<std::string, uint64_t> stopRequests;  // the stop requests that covered each profile
    std::function<void()> changed;

    int32_t statusOf(const std::string& profile);
    bool wasStopRequested(const std::string& profile);
    uint64_t stopRequestsOf(const std::string& profile);
    // Sets the profile's status when it is one of `from` (any when empty);
    // calls `changed` when the status changed.
    void move(const std::string& profile, std::initializer_list<int32_t> from, int32_t to);
    // Move of the current provider's profile.
    void moveTunnel(std::initializer_list<int32_t> from, int32_t to);
    uint64_t startAccepted(const std::string& profile);
    void startCompleted(const std::string& profile, uint64_t start, bool failed);
  };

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
  std::shared_ptr<VpnStatusBook> book_ = std::make_shared<VpnStatusBook>();
  std::string filterPath_;
  // The filter record the content filter runs as (applied with success);
  // saving the same record again leaves the filter running as it is.
  std::optional<netext::FilterConfigurationRecord> appliedFilter_;
  std::unique_ptr<netext::ProviderControlServer> server_;
};

// The protocol configuration of a VPN configuration record.
::TunnelProtocolConfiguration protocolConfigurationOf(const netext::VpnConfiguration& configuration);

}  // namespace krv::provider
