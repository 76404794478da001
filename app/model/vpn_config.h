// KRVVPNConfig: the application's editable view of one VPN profile. A
// profile is a record of the system's VPN configuration store, reached
// through VpnManagerClient (system_vpn); KRVTunnelProviderManager is
// that record as the application holds it (its "manager"), with the
// connection whose status the store keeps. The model copies what the
// application shows and edits out of the record, validates it, writes it
// back (only its own provider-dictionary keys change; keys the provider
// dictionary model knows keep their values, others are dropped), saves or
// removes the profile, lists every profile in a fixed order, compares
// profiles, splits and joins the "server:port" display string, renders a
// profile as text for the support archive, and refreshes the profile's
// implicit-authentication certificate check once the tunnel is connected.
//
// A model is a short-lived value: every listing makes new ones. Completions
// of save, remove and list run where VpnManagerClient answers (the main
// queue); validation and authorization failures call the completion before
// the save returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/certificates/certificates.h"
#include "system_vpn/provider_error.h"
#include "system_vpn/vpn_configuration_store.h"

namespace krv::app {

inline constexpr char kDefaultTessaruUser[] = "__DEFAULT_TESSARU_USER__";

// One profile record of the system's store and its tunnel connection.
class KRVTunnelProviderManager {
 public:
  KRVTunnelProviderManager() = default;  // a profile that is not saved yet
  explicit KRVTunnelProviderManager(netext::VpnConfiguration record) : record(std::move(record)) {}

  // The record as last loaded, or as the next save writes it. Its name is
  // the record's name in the store: empty until the first save names it.
  netext::VpnConfiguration record;
  // The authorization handed over for the next save (0: none).
  uint64_t authorization = 0;

  std::string localizedDescription() const { return netext::displayName(record); }
  bool isEnabled() const { return record.enabled; }
  void setEnabled(bool enabled) { record.enabled = enabled; }
  // A record that has a name in the store has a connection.
  bool hasConnection() const { return !record.name.empty(); }
  // The system VPN status of the connection (0 without connection or store).
  int32_t connectionStatus() const;
  // The tunnel was last stopped on request (by anyone) and not started since.
  bool stopRequested() const;
  // How many stop requests have covered the tunnel, by the service's count
  // (0 without connection or store).
  uint64_t stopRequests() const;
  // Asks the store to start the tunnel with an empty options dictionary.
  netext::OptionalError startVPNTunnel();
  void stopVPNTunnel();
};

class KRVVPNConfig {
 public:
  using Manager = std::shared_ptr<KRVTunnelProviderManager>;
  using Completion = std::function<void(const netext::OptionalError& error)>;
  using ListCompletion = std::function<void(const std::vector<KRVVPNConfig>& configurations,
                                            const netext::OptionalError& error)>;

  KRVVPNConfig() = default;  // a new profile
  // Copies the record's fields (a null manager: a new profile).
  explicit KRVVPNConfig(Manager manager);

  Manager manager;
  std::optional<std::string> name;
  std::optional<std::string> server;
  bool enabled = false;
  std::optional<KRVIdentity> identity;
  std::optional<std::string> serverPort;
  std::optional<std::string> profileId;  // never written from this field
  std::optional<std::string> eapHost;
  bool eapValidateCert = true;
  bool imaValidateCert = true;
  bool imaValidateCertOverride = false;
  bool imaValidateCertOverridePresent = false;
  bool neverPromptOverride = false;
  bool neverPromptOverridePresent = false;
  bool createdByTessaru = true;
  bool debugLoggingEnabled = false;
  bool debugLoggingOverridePresent = false;

  // Validates, writes the record and saves it; returns the dictionary's
  // profile identifier (a new upper-case UUID for a new profile), none when
  // validation failed. The completion may be absent.
  std::optional<std::string> saveWithCompletionHandler(Completion completion);
  // False (and the completion's error) without a manager; otherwise asks the
  // store to remove the record and returns true.
  bool removeWithCompletionHandler(Completion completion);

  // With this profile's identifier: the identifiers are equal; otherwise name
  // and server are equal. Absent values never equal anything.
  bool isEqualToConfig(const KRVVPNConfig* other) const;
  // The profile's name in the configuration store: profileId, else server,
  // else the empty text.
  std::string zancfgProfileId() const;
  // "server:port", the server, the port, or none.
  std::optional<std::string> serverDisplayString() const;
  void setServerAndPortFromDisplayString(const std::optional<std::string>& text);
  void setEnabled(bool on) { enabled = on; }
  // Re-reads "ValidateIMACert" of the current profile's "Settings" and saves,
  // unless an administrator's value is present.
  void setImaValidateCert();
  // The profile as old-style text with CR LF line ends, the password blanked.
  std::string description() const;
  // The signing identifiers of the per-application rules (the store keeps
  // none) and whether the routing method is by source application.
  std::vector<std::string> perAppRules() const;
  bool perAppEnabled() const;

  static void configurationsWithCompletionHandler(ListCompletion completion);
  // One model per record (in order), sorted by name and then server, both
  // case-insensitive.
  static std::vector<KRVVPNConfig> sortedConfigurationsFromManagers(const std::vector<Manager>& managers);

  // Validation: false and, when `error` is given, the error with its text.
  static bool validateServer(const std::optional<std::string>& server, netext::OptionalError* error);
  static bool validateServerPort(const std::optional<std::string>& port, netext::OptionalError* error);
  static bool validateServerDisplayString(const std::optional<std::string>& text, netext::OptionalError* error);
  // Splits "server:port", "[v6]:port" and the rest; either output may be null.
  static void parseServerDisplayString(const std::optional<std::string>& text, std::optional<std::string>* server,
                                       std::optional<std::string>* port);

  // An error of the application's domain with code 0.
  static netext::ProviderError makeError(const std::string& description);
};

}  // namespace krv::app
