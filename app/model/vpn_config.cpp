#include "app/model/vpn_config.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "app/ipc/ipc_forwarder.h"
#include "app/log/event_log.h"
#include "app/model/app_settings.h"
#include "app/model/vpn_connection.h"
#include "app/xpc/xpc_client.h"
#include "localization/localizations.h"
#include "platform/authorization/authorizer.h"
#include "platform/dispatch/dispatch.h"
#include "system_vpn/vpn_manager_client.h"
#include "platform/plist/old_style_text.h"
#include "shared/string_utils.h"
#include "shared/vendor_dictionary.h"
#include "config/config_store.h"

namespace krv::app {

namespace {

using netext::OptionalError;
using platform::PlistValue;

// A random (version 4) UUID as 36 upper-case characters 8-4-4-4-12.
std::string newProfileUuid() {
  uint8_t b[16] = {};
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string lowerCopy(const std::optional<std::string>& text) {
  std::string out = text.value_or(std::string());
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

void onMainQueue(dispatch::Work work) {
  if (dispatch::Dispatcher* d = dispatch::processDispatcher()) (void)d->mainQueue()->async(std::move(work));
}

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a && b && *a == *b; }

std::string replaceLineFeeds(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// --- the manager ------------------------------------------------------------------------

int32_t KRVTunnelProviderManager::connectionStatus() const {
  const auto client = netext::processVpnManagerClient();
  if (!client || !hasConnection()) return netext::kVpnStatusInvalid;
  return client->connectionStatus(record.name);
}

bool KRVTunnelProviderManager::stopRequested() const {
  const auto client = netext::processVpnManagerClient();
  return client && hasConnection() && client->stopRequested(record.name);
}

uint64_t KRVTunnelProviderManager::stopRequests() const {
  const auto client = netext::processVpnManagerClient();
  return client && hasConnection() ? client->stopRequests(record.name) : 0;
}

netext::OptionalError KRVTunnelProviderManager::startVPNTunnel() {
  const auto client = netext::processVpnManagerClient();
  if (!client) return netext::vpnManagerError(netext::kVpnServiceNotRunningText);
  return client->startVPNTunnel(record.name, PlistValue::Dictionary{});
}

void KRVTunnelProviderManager::stopVPNTunnel() {
  if (const auto client = netext::processVpnManagerClient()) client->stopVPNTunnel(record.name);
}

// --- the profile ------------------------------------------------------------------------

netext::ProviderError KRVVPNConfig::makeError(const std::string& description) {
  return netext::ProviderError{kKRVErrorDomain, 0, description};
}

KRVVPNConfig::KRVVPNConfig(Manager m) : manager(std::move(m)) {
  if (!manager) return;
  const netext::VpnConfiguration& record = manager->record;
  name = manager->localizedDescription();
  enabled = manager->isEnabled();
  if (record.identityReference) identity.emplace(*record.identityReference);
  if (!record.serverAddress.empty()) server = record.serverAddress;
  const KRVVendorDictionary vendor = KRVVendorDictionary::instanceFromDictionary(&record.providerConfiguration);
  serverPort = vendor.port;
  profileId = vendor.profileId;
  eapHost = vendor.eapHost;
  eapValidateCert = vendor.eapValidateCert;
  imaValidateCert = vendor.imaValidateCert;
  imaValidateCertOverridePresent = vendor.imaValidateCertOverridePresent;
  imaValidateCertOverride = vendor.imaValidateCertOverride;
  createdByTessaru = vendor.createdByTessaru;
  neverPromptOverridePresent = vendor.neverPromptOverridePresent;
  neverPromptOverride = vendor.neverPromptOverride;
  debugLoggingEnabled = vendor.debugLoggingEnabled;
  debugLoggingOverridePresent = vendor.debugLoggingOverridePresent;
  if (!createdByTessaru) createdByTessaru = record.username && *record.username == kDefaultTessaruUser;
}

std::optional<std::string> KRVVPNConfig::saveWithCompletionHandler(Completion completion) {
  OptionalError invalid;
  if (KRVStringUtils::isNullOrEmptyString(name)) {
    invalid = makeError(Localizations::DescriptionRequired());
  } else if (validateServer(server, &invalid)) {
    (void)validateServerPort(serverPort, &invalid);
  }
  if (invalid) {
    KRVEventLog::instance().warning("Error saving configuration: " + invalid->description);
    if (completion) completion(invalid);
    return std::nullopt;
  }

  const bool existed = manager != nullptr;
  if (!existed) manager = std::make_shared<KRVTunnelProviderManager>();
  netext::VpnConfiguration& record = manager->record;
  KRVVendorDictionary vendor = KRVVendorDictionary::instanceFromDictionary(&record.providerConfiguration);

  if (existed) {
    const auto model = KRVVPNConnection::instance();
    const auto active = model->activeConfiguration();
    if (active && active->profileId && vendor.profileId && *active->profileId == *vendor.profileId &&
        model->isConnectionActive()) {
      const bool serverChanged = server.value_or(std::string()) != record.serverAddress;
      const bool portChanged = KRVStringUtils::integerValue(vendor.port) != KRVStringUtils::integerValue(serverPort);
      const std::optional<PersistentRef> edited = identity ? identity->persistentIdentityRef() : std::nullopt;
      const bool identityChanged = edited.has_value() != record.identityReference.has_value() ||
                                   (edited && record.identityReference && *edited != *record.identityReference);
      if (serverChanged || portChanged || identityChanged) model->disconnect();
    }
  } else {
    vendor.profileId = newProfileUuid();
    vendor.createdByTessaru = true;
  }

  vendor.port = serverPort;
  vendor.eapHost = eapHost;
  vendor.eapValidateCert = eapValidateCert;
  vendor.imaValidateCert = imaValidateCert;
  vendor.imaValidateCertOverride = imaValidateCertOverride;
  vendor.imaValidateCertOverridePresent = imaValidateCertOverridePresent;
  vendor.neverPromptOverride = neverPromptOverride;
  vendor.neverPromptOverridePresent = neverPromptOverridePresent;

  record.providerConfiguration = vendor.asDictionary();
  record.serverAddress = server.value_or(std::string());
  // A new profile's record is named by its identifier (a valid record name).
  if (record.name.empty() && vendor.profileId) record.name = *vendor.profileId;
  record.localizedDescription = name;
  record.enabled = enabled;
  if (identity) {
    if (identity->persistentIdentityRef()) record.identityReference = identity->persistentIdentityRef();
  } else {
    record.identityReference.reset();
  }

  const auto authorizer = platform::processAuthorizer();
  platform::AuthorizationReference authorization = 0;
  const int32_t authorized = authorizer->createAuthorization(&authorization);
  if (authorized != platform::kAuthorizationSuccess) {
    KRVEventLog::instance().error("Authorization to save configuration failed with error " +
                                  std::to_string(authorized));
    if (completion) completion(makeError(Localizations::NotAuthorized()));
  } else {
    manager->authorization = authorization;
    if (const auto client = netext::processVpnManagerClient()) {
      client->saveToPreferences(record, completion);
    } else if (completion) {
      onMainQueue([completion] { completion(netext::vpnManagerError(netext::kVpnServiceNotRunningText)); });
    }
    authorizer->freeAuthorization(authorization);
    manager->authorization = 0;
  }
  return vendor.profileId;
}

bool KRVVPNConfig::removeWithCompletionHandler(Completion completion) {
  KRVEventLog::instance().info("Deleting configuration " + name.value_or(std::string()) +
                               " (profile id: " + zancfgProfileId() + ")");
  if (!manager) {
    if (completion) completion(makeError("Could not delete configuration. Configuration does not have a manager."));
    return false;
  }
  const auto model = KRVVPNConnection::instance();
  if (isEqualToConfig(model->activeConfiguration().get()) && model->isConnectionActive()) {
    KRVEventLog::instance().info("Connected configuration is being deleted. Disconnecting.");
    model->disconnect();
    model->disableReconnectForInterval(10);
  }
  const KRVVPNConfig removed = *this;
  auto answered = [removed, completion](const OptionalError& error) {
    if (error) {
      KRVEventLog::instance().warning("Error removing configuration: " + error->description);
    } else {
      const auto current = KRVVPNConnection::instance();
      if (removed.isEqualToConfig(current->activeConfiguration().get())) current->useConfiguration(nullptr);
      if (!KRVAppSettings::deleteSettingsForConfiguration(&removed)) {
        KRVEventLog::instance().warning("Strandway settings for configuration " + removed.name.value_or(std::string()) +
                                        " could not be deleted.");
      }
    }
    if (completion) completion(error);
  };
  if (const auto client = netext::processVpnManagerClient()) {
    client->removeFromPreferences(manager->record.name, answered);
  } else {
    onMainQueue([answered] { answered(netext::vpnManagerError(netext::kVpnServiceNotRunningText)); });
  }
  return true;
}

bool KRVVPNConfig::isEqualToConfig(const KRVVPNConfig* other) const {
  if (!other) return false;
  if (profileId) return sameText(profileId, other->profileId);
  return sameText(name, other->name) && sameText(server, other->server);
}

std::string KRVVPNConfig::zancfgProfileId() const {
  if (profileId) return *profileId;
  if (server) return *server;
  return std::string();
}

std::optional<std::string> KRVVPNConfig::serverDisplayString() const {
  if (server && serverPort) return *server + ":" + *serverPort;
  if (server) return server;
  if (serverPort) return serverPort;
  return std::nullopt;
}

void KRVVPNConfig::setServerAndPortFromDisplayString(const std::optional<std::string>& text) {
  parseServerDisplayString(text, &server, &serverPort);
}

void KRVVPNConfig::setImaValidateCert() {
  if (imaValidateCertOverridePresent) return;
  bool validate = true;
  (void)configGetBool(&validate, "ValidateIMACert", ConfigScope::ProfileSettings);
  imaValidateCert = validate;
  const std::string shown = name.value_or(std::string());
  saveWithCompletionHandler([shown](const OptionalError& error) {
    if (error) {
      KRVEventLog::instance().debug("Could not save IMA Validation changes for configuration " + shown + ": " +
                                    error->description + ".");
    } else {
      KRVEventLog::instance().debug("Changed IMA Validation for configuration " + shown);
    }
  });
}

std::string KRVVPNConfig::description() const {
  PlistValue::Dictionary top;
  top["Profile Name"] = manager ? manager->localizedDescription() : std::string();
  top["Enabled"] = manager ? manager->isEnabled() : false;
  PlistValue::Dictionary protocol;
  if (manager) {
    const netext::VpnConfiguration& record = manager->record;
    protocol["Server"] = record.serverAddress;
    const auto filtered = KRVVendorDictionary::filterSensitiveInformation(&record.providerConfiguration);
    protocol["Vendor Dictionary"] = filtered.value_or(PlistValue::Dictionary{});
    protocol["User"] = record.username.value_or(std::string());
    if (record.passwordReference) {
      protocol["Password reference"] = PlistValue::Data(record.passwordReference->begin(),
                                                        record.passwordReference->end());
    } else {
      protocol["Password reference"] = std::string();
    }
    if (record.identityReference) {
      protocol["Certificate"] = KRVIdentity(record.identityReference).asDictionary();
    } else {
      protocol["Certificate"] = std::string();
    }
    // The store keeps no proxy settings, on-demand rules or per-app rules.
    protocol["Proxy Settings"] = PlistValue::Dictionary{};
  }
  top["Protocol"] = protocol;
  top["On-Demand Enabled"] = false;
  top["On-Demand Rules"] = PlistValue::Array{};
  top["Per-App Rules"] = "nil";
  return replaceLineFeeds(platform::plistToOldStyleText(top));
}

std::vector<std::string> KRVVPNConfig::perAppRules() const { return {}; }

bool KRVVPNConfig::perAppEnabled() const { return manager && manager->record.routingMethod == 2; }

void KRVVPNConfig::configurationsWithCompletionHandler(ListCompletion completion) {
  const auto client = netext::processVpnManagerClient();
  auto answered = [completion](const std::vector<netext::ControlProfileEntry>& entries, const OptionalError& error) {
    if (!completion) return;
    std::vector<Manager> loaded;
    for (const auto& entry : entries) {
      if (entry.configuration) loaded.push_back(std::make_shared<KRVTunnelProviderManager>(*entry.configuration));
    }
    std::vector<KRVVPNConfig> sorted = sortedConfigurationsFromManagers(loaded);
    if (const auto proxy = KRVXPCClient::sharedInstance().getRemoteClient()) {
      proxy->setConfigurationProfileExists(!sorted.empty());
    }
    completion(sorted, error);
  };
  if (client) {
    client->loadAllFromPreferences(answered);
  } else {
    onMainQueue([answered] { answered({}, netext::vpnManagerError(netext::kVpnServiceNotRunningText)); });
  }
}

std::vector<KRVVPNConfig> KRVVPNConfig::sortedConfigurationsFromManagers(const std::vector<Manager>& managers) {
  std::vector<KRVVPNConfig> out;
  for (const auto& m : managers) out.emplace_back(m);
  if (out.size() >= 2) {
    std::stable_sort(out.begin(), out.end(), [](const KRVVPNConfig& a, const KRVVPNConfig& b) {
      const std::string an = lowerCopy(a.name), bn = lowerCopy(b.name);
      if (an != bn) return an < bn;
      return lowerCopy(a.server) < lowerCopy(b.server);
    });
  }
  return out;
}

bool KRVVPNConfig::validateServer(const std::optional<std::string>& server, OptionalError* error) {
  std::optional<std::string> text;
  if (KRVStringUtils::isNullOrEmptyString(server)) {
    text = Localizations::ServerRequired();
  } else if (KRVStringUtils::hasWhitespace(*server)) {
    text = Localizations::ServerWhitespaceDisallowed();
  }
  if (!text) return true;
  if (error) *error = makeError(*text);
  return false;
}

bool KRVVPNConfig::validateServerPort(const std::optional<std::string>& port, OptionalError* error) {
  if (!port) return true;
  const int64_t value = KRVStringUtils::integerValue(port);
  if (value >= 1 && value <= 65535) return true;
  if (error) *error = makeError(Localizations::PortMustBeInteger());
  return false;
}

bool KRVVPNConfig::validateServerDisplayString(const std::optional<std::string>& text, OptionalError* error) {
  std::optional<std::string> server, port;
  parseServerDisplayString(text, &server, &port);
  return validateServer(server, error) && validateServerPort(port, error);
}

void KRVVPNConfig::parseServerDisplayString(const std::optional<std::string>& text, std::optional<std::string>* server,
                                            std::optional<std::string>* port) {
  std::optional<std::string> host, portText;
  if (text) {
    const std::string& t = *text;
    const size_t open = t.find('[');
    const size_t close = t.find(']');
    if (open != std::string::npos && close != std::string::npos && open < close) {
      const size_t colon = t.rfind(':');
      if (colon != std::string::npos && colon > close) {
        host = t.substr(open, close - open + 1);
        portText = t.substr(colon + 1);
      } else {
        host = t;
      }
    } else {
      const size_t first = t.find(':');
      if (first != std::string::npos && first == t.rfind(':')) {
        host = t.substr(0, first);
        portText = t.substr(first + 1);
      } else {
        host = t;
      }
    }
  }
  if (server) *server = host;
  if (port) *port = portText;
}

}  // namespace krv::app
