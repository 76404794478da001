// VpnManagerClient: the application's side of the system's VPN
// configuration store and of the content filter's manager, in place of the
// tunnel-provider managers and the shared filter manager that the
// application's models call. The profiles are the provider host's records:
// load all (each with its system VPN status), save one, remove one, start
// and stop its tunnel, and be told when a profile's status changes; the
// filter manager holds the filter's configuration record as last loaded or
// set, and loads and saves it.
//
// VpnManagerClientImpl speaks over the provider host's control socket; the
// one memory double for tests is tests/fixtures/memory_vpn_manager_client.h.
//
// Completions and status-change observers run on the main queue of the
// dispatcher the client was made with. A failed request reaches its
// completion as an error of kVpnManagerErrorDomain, code 0, whose
// description is the service's own text (kVpnServiceNotRunningText when the
// control socket cannot be reached).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "system_vpn/filter_configuration_record.h"
#include "system_vpn/provider_control.h"
#include "system_vpn/vpn_configuration_store.h"

namespace krv::netext {

inline constexpr char kVpnManagerErrorDomain[] = "com.korvalis.Tessaru.ErrorDomain";
inline constexpr char kVpnServiceNotRunningText[] = "The system VPN service is not running.";
// A request the service refused without a description of its own:
// kVpnRequestFailedText and " (error 0x<status>)": a sentence for the user,
// the status as its number for support (the status's internal name means
// nothing to either).
inline constexpr char kVpnRequestFailedText[] = "The system VPN service could not carry out the request";
std::string vpnRequestFailedText(Status status);
// The name under which status changes reach the observers.
inline constexpr char kNEVPNStatusDidChangeNotification[] = "NEVPNStatusDidChangeNotification";

class VpnManagerClient {
 public:
  using Completion = std::function<void(const OptionalError& error)>;
  // Every profile, in the store's order (sorted by record name).
  using LoadAllCompletion = std::function<void(const std::vector<ControlProfileEntry>& managers, const OptionalError& error)>;
  // A profile's system VPN status changed to `status`, or a stop request
  // covered it (its status then may not have moved).
  using StatusObserver = std::function<void(const std::string& profile, int32_t status)>;
  using ObserverToken = uint64_t;

  virtual ~VpnManagerClient() = default;

  // --- the tunnel-provider managers ---
  virtual void loadAllFromPreferences(LoadAllCompletion completion) = 0;
  // Writes the profile's record (a new one or over the one of its name).
  virtual void saveToPreferences(const VpnConfiguration& configuration, Completion completion) = 0;
  virtual void removeFromPreferences(const std::string& name, Completion completion) = 0;
  // The profile's status as last learnt (0 for a profile never seen).
  virtual int32_t connectionStatus(const std::string& name) = 0;
  // The profile's tunnel was last stopped on request (by this program or
  // another) and not started since, as learnt with its status.
  virtual bool stopRequested(const std::string& name) = 0;
  // How many stop requests have covered the profile, as learnt with its
  // status: the provider host's count, which starts again at 0 with it. A
  // stop while no tunnel runs covers every profile and moves no status;
  // the observers are told of it all the same.
  virtual uint64_t stopRequests(const std::string& name) = 0;
  // Asks the system to start the profile's tunnel with the options (an
  // application start: the options are always given). Returns at once with
  // the request's error, if any; the status then follows.
  virtual OptionalError startVPNTunnel(const std::string& name, const platform::PlistValue::Dictionary& options) = 0;
  // Asks the system to stop the tunnel (reason 1, user initiated); nothing is
  // reported back but the status.
  virtual void stopVPNTunnel(const std::string& name) = 0;
  virtual ObserverToken addStatusObserver(StatusObserver observer) = 0;
  virtual void removeStatusObserver(ObserverToken token) = 0;

  // --- the filter manager ---
  // Loads the stored record into the manager (a manager without a stored
  // record holds a disabled one without a provider configuration).
  virtual void loadFilterFromPreferences(Completion completion) = 0;
  virtual FilterConfigurationRecord filterConfiguration() = 0;
  virtual void setFilterConfiguration(const FilterConfigurationRecord& record) = 0;
  virtual void saveFilterToPreferences(Completion completion) = 0;
};

// The process's client, shared by the application's models (the one
// tunnel-provider store and filter manager of the process); null until the
// application's start installs one.
std::shared_ptr<VpnManagerClient> processVpnManagerClient();
void setProcessVpnManagerClient(std::shared_ptr<VpnManagerClient> client);

// The error a completion receives for a failed request.
ProviderError vpnManagerError(const std::string& description);

class VpnManagerClientImpl final : public VpnManagerClient {
 public:
  struct Options {
    std::string socketPath;    // the control socket
    std::string notifyFolder;  // where the provider host posts its status changes
    uid_t posterUid = 0;       // the provider host's user
    uint32_t timeoutMs = 10'000;  // each socket operation of a request
  };

  // Requests run on a serial queue of `dispatcher`; its main queue runs the
  // completions. The dispatcher must outlive the client.
  VpnManagerClientImpl(dispatch::Dispatcher& dispatcher, Options options);
  ~VpnManagerClientImpl() override;
  VpnManagerClientImpl(const VpnManagerClientImpl&) = delete;
  VpnManagerClientImpl& operator=(const VpnManagerClientImpl&) = delete;

  void loadAllFromPreferences(LoadAllCompletion completion) override;
  void saveToPreferences(const VpnConfiguration& configuration, Completion completion) override;
  void removeFromPreferences(const std::string& name, Completion completion) override;
  int32_t connectionStatus(const std::string& name) override;
  bool stopRequested(const std::string& name) override;
  uint64_t stopRequests(const std::string& name) override;
  OptionalError startVPNTunnel(const std::string& name, const platform::PlistValue::Dictionary& options) override;
  void stopVPNTunnel(const std::string& name) override;
  ObserverToken addStatusObserver(StatusObserver observer) override;
  void removeStatusObserver(ObserverToken token) override;

  void loadFilterFromPreferences(Completion completion) override;
  FilterConfigurationRecord filterConfiguration() override;
  void setFilterConfiguration(const FilterConfigurationRecord& record) override;
  void saveFilterToPreferences(Completion completion) override;

  // Whether the client follows the provider host's status posts (its
  // observer could be bound in the notification folder).
  bool observingStatusChanges();

 private:
  // Shared with queued work and the observer's thread, which may outlive
  // the client. Lock rules: `mu` guards the fields below it and is never
  // held across a request, a post or an observer.
  struct Core;

  std::shared_ptr<Core> core_;
};

// How a control answer reads as a request's outcome: none for success (and
// a pending start), else the error for the completion.
OptionalError controlOutcome(Status sendStatus, const ProviderControlResponse& response);

}  // namespace krv::netext
