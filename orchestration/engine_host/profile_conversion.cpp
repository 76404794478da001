#include "orchestration/engine_host/profile_conversion.h"

#include <cstdio>
#include <cstring>

#include "session/extension_state/vpn_extension_info.h"
#include "orchestration/engine_host/engine_host.h"
#include "orchestration/engine_host/protocol_configuration.h"
#include "shared/vendor_dictionary.h"
#include "config/config_store.h"
#include "config/named_settings.h"
#include "config/settings_encryption.h"
#include "util/trace/log_printf.h"
#include "util/keychain/keychain_certificates.h"

namespace {

using krv::ConfigScope;

constexpr uint32_t kCategory = 173;
constexpr uint32_t kServerAddressUnusable = 138;  // disconnect reason
constexpr uint32_t kCredentialTypeCertificate = 8;
constexpr uint32_t kAuthenticationTypeEap = 64;

void logText(uint32_t level, const std::string& text) { krv::logPrintf(kCategory, level, "%s", text.c_str()); }

void logWriteFailure(Status status, const char* item) {
  if (succeeded(status)) return;
  krv::logPrintf(kCategory, kEvtLevelDebug, "Error %d writing %s to Strandway settings.", status, item);
}

Status setString(const std::string& value, const char* name, ConfigScope scope) {
  return krv::configSetUtf8String(value.c_str(), static_cast<uint32_t>(value.size()), name, nullptr, scope);
}

Status setBool(bool value, const char* name, ConfigScope scope) {
  return krv::configSetDword(value ? 1 : 0, name, nullptr, scope);
}

Status del(const char* name, ConfigScope scope) { return krv::configDeleteValue(name, nullptr, scope); }

// Step 2: the protocol's identity, the content filter's, or the last
// identity of the access group whose subject summary matches.
std::optional<std::vector<uint8_t>> selectIdentity(const TunnelProtocolConfiguration& protocol,
                                                   const krv::KRVVendorDictionary& vendor) {
  if (protocol.identityReference && !protocol.identityReference->empty()) {
    logText(kEvtLevelInfo, "Using cert identity reference from VPN profile");
    return protocol.identityReference;
  }
  std::optional<std::vector<uint8_t>> filter =
      krv::configCopyBinary("ContentFilterProfileCertificateRef", nullptr, ConfigScope::Global);
  if (filter && !filter->empty()) {
    logText(kEvtLevelInfo, "Using cert identity reference from Content Filter profile");
    return filter;
  }
  if (!vendor.certSummary) return std::nullopt;
  krv::logPrintf(kCategory, kEvtLevelDebug, "Searching for certificate with summary of %s", vendor.certSummary->c_str());
  std::optional<std::vector<uint8_t>> chosen;
  krv::KeychainErrorText error;
  const auto references = krv::keychainCopyIdentityRefs(&error);
  if (!references) return std::nullopt;
  for (const krv::PersistentRef& reference : *references) {
    krv::KeychainErrorText certError;
    const std::optional<krv::CertificateDer> certificate = krv::certCopyCertificateFromIdentity(&reference, &certError);
    if (!certificate) continue;
    const std::optional<std::string> summary = krv::certCopySubjectSummary(&*certificate);
    if (!summary) continue;
    krv::logPrintf(kCategory, kEvtLevelDebug, "Certificate seen with summary of %s", summary->c_str());
    if (*summary == *vendor.certSummary) {
      chosen = reference;  // the scan goes on: the last match wins
      krv::logPrintf(kCategory, kEvtLevelInfo, "Matching certificate found with summary of %s", summary->c_str());
    }
  }
  return chosen;
}

Status failServerAddress(Status status) {
  logText(kEvtLevelError, "Unable to set the Strandway server address in Tessaru settings.");
  krv::configSetDword(kServerAddressUnusable, "LastDisconnectReason", nullptr, ConfigScope::ProfileSettings);
  return status;
}

void wipePerServerValues() {
  for (const char* name : {"AppliedProfileSettings", "LastDisconnectReason", "LastDisconnectBiometricsError",
                           "LastDisconnectBiometricsErrorCode", "GwsAddress", "HvxInterfaceName", "ValidateCerts",
                           "ValidateIMACert", "CurrentSubkey"}) {
    del(name, ConfigScope::ProfileSettings);
  }
  del("VirtualAddress", ConfigScope::ProfileState);
  krv::configDeleteValue("", "QOR State", ConfigScope::ProfileState);
}

}  // namespace

bool sameServerAddress(const SecureString& stored, const char* text, size_t length) {
  if (!text) return false;
  const size_t storedLength = strnlen(stored.c_str(), stored.size());
  return storedLength == length && std::memcmp(stored.c_str(), text, length) == 0;
}

Status convertProfileToSettings(uint32_t routingMethod, const TunnelProtocolConfiguration* configuration) {
  const TunnelProtocolConfiguration empty;
  const TunnelProtocolConfiguration& protocol = configuration ? *configuration : empty;
  const krv::KRVVendorDictionary vendor = krv::KRVVendorDictionary::instanceFromDictionary(
      protocol.providerConfiguration ? &*protocol.providerConfiguration : nullptr);
  const std::optional<std::vector<uint8_t>> certificate = selectIdentity(protocol, vendor);

  // Profile scope and per-application mode.
  const std::string profileName =
      vendor.profileId ? *vendor.profileId : protocol.serverAddress.value_or(std::string());
  VpnExtensionInfo::setProfileName(profileName);
  VpnExtensionInfo::setPerAppVpn(routingMethod == kRoutingBySourceApplication ? 1 : 0);

  if (!protocol.serverAddress) return failServerAddress(kStatusInvalidArg);
  std::string server = *protocol.serverAddress;
  if (vendor.port) server += ":" + *vendor.port;

  SecureString stored;
  if (failed(krv::configGetGwsAddress(stored)) || !sameServerAddress(stored, server.data(), server.size())) {
    wipePerServerValues();
  }
  const Status serverStatus = krv::configSetGwsAddress(server.c_str(), static_cast<uint32_t>(server.size()));
  if (failed(serverStatus)) return failServerAddress(serverStatus);

  uint32_t appliedValue = 0;
  const bool applied =
      succeeded(krv::configGetDword(&appliedValue, "AppliedProfileSettings", nullptr, ConfigScope::ProfileSettings)) &&
      appliedValue != 0;
  krv::configSetDword(1, "AppliedProfileSettings", nullptr, ConfigScope::ProfileSettings);

  Status s;
  if (protocol.username) {
    s = setString(*protocol.username, "ProfileUser", ConfigScope::ProfileSettings);
  } else {
    del("ProfileUser", ConfigScope::ProfileSettings);
    s = vendor.username ? setString(*vendor.username, "UserKey", ConfigScope::ProfileSettings)
                        : del("UserKey", ConfigScope::ProfileSettings);
  }
  logWriteFailure(s, "user");

  s = vendor.domain ? setString(*vendor.domain, "ProfileDomain", ConfigScope::ProfileSettings)
                    : del("ProfileDomain", ConfigScope::ProfileSettings);
  logWriteFailure(s, "domain");

  if (protocol.passwordReference) {
    const auto& ref = *protocol.passwordReference;
    s = krv::configSetBinary(ref.data(), static_cast<uint32_t>(ref.size()), "ProfilePasswordRef", nullptr,
                             ConfigScope::ProfileSettings);
    logWriteFailure(s, "password reference");
  } else {
    del("ProfilePasswordRef", ConfigScope::ProfileSettings);
    if (vendor.password) {
      s = krv::configSetEncryptedUtf8(vendor.password->c_str(), static_cast<uint32_t>(vendor.password->size()),
                                      "PasswordKey", nullptr, ConfigScope::ProfileSettings, krv::kProtectSetting);
      logWriteFailure(s, "password reference");
    } else {
      del("PasswordKey", ConfigScope::ProfileSettings);
    }
  }

  if (vendor.serialNumber) {
    krv::logPrintf(kCategory, kEvtLevelDebug, "MDM serial number found, value %s", vendor.serialNumber->c_str());
    s = setString(*vendor.serialNumber, "SerialNumber", ConfigScope::Global);
  } else {
    logText(kEvtLevelDebug, "Using default OS UUID value");
    s = del("SerialNumber", ConfigScope::Global);
  }
  logWriteFailure(s, "MDM serial number");

  if (vendor.deviceName) {
    krv::logPrintf(kCategory, kEvtLevelDebug, "MDM device name found, value %s", vendor.deviceName->c_str());
    logWriteFailure(setString(*vendor.deviceName, "ComputerName", ConfigScope::Global), "MDM device name");
  }

  if (certificate) {
    s = krv::configSetBinary(certificate->data(), static_cast<uint32_t>(certificate->size()), "ProfileCertificateRef",
                             nullptr, ConfigScope::ProfileSettings);
    if (!applied) {
      krv::configSetDword(kCredentialTypeCertificate, "UserCredentialType", nullptr, ConfigScope::ProfileCurrentSubkey);
      krv::configSetDword(kAuthenticationTypeEap, "UserAuthenticationType", nullptr,
                          ConfigScope::ProfileCurrentSubkey);
    }
  } else {
    s = del("ProfileCertificateRef", ConfigScope::ProfileSettings);
  }
  logWriteFailure(s, "certificate reference");

  s = vendor.eapHost ? setString(*vendor.eapHost, "HostToMatch", ConfigScope::ProfileSettings)
                     : del("HostToMatch", ConfigScope::ProfileSettings);
  logWriteFailure(s, "server suffix");
  logWriteFailure(setBool(vendor.eapValidateCert, "ValidateCerts", ConfigScope::ProfileSettings),
                  "validate Radius certificate");
  logWriteFailure(setBool(vendor.imaValidateCert, "ValidateIMACert", ConfigScope::ProfileSettings),
                  "validate IMA certificate");

  s = vendor.imaValidateCertOverridePresent
          ? setBool(vendor.imaValidateCertOverride, "ValidateIMACertOverride", ConfigScope::ProfileSettings)
          : del("ValidateIMACertOverride", ConfigScope::ProfileSettings);
  if (failed(s)) {
    krv::logPrintf(kCategory, kEvtLevelDebug, "Error %d accessing %s to Strandway settings.", s,
                   "validate IMA certificate override");
  }

  s = vendor.neverPromptOverridePresent
          ? setBool(vendor.neverPromptOverride, "AllDialogQuell", ConfigScope::ProfileSettings)
          : del("AllDialogQuell", ConfigScope::ProfileSettings);
  logWriteFailure(s, "never prompt");

  const Status result =
      setBool(vendor.blockPreConnectedTraffic, "BlockPreConnectedTraffic", ConfigScope::ProfileSettings);
  logWriteFailure(result, "block pre-connected traffic");

  if (vendor.debugLoggingOverridePresent) setBool(vendor.debugLoggingEnabled, "EnableDebugEvents", ConfigScope::Global);

  if (vendor.virtualAdapterInstantConfigurationPresent) {
    krv::configSetDword(1, "VendorVirtualAdapterInstantConfigurationOverridePresent", nullptr,
                        ConfigScope::ProfileSettings);
    setBool(vendor.virtualAdapterInstantConfiguration, "VirtualAdapterInstantConfiguration",
            ConfigScope::ProfileSettings);
  } else {
    del("VendorVirtualAdapterInstantConfigurationOverridePresent", ConfigScope::ProfileSettings);
  }
  return result;
}

Status EngineHost::configProfileToTessaruSettings(uint32_t routingMethod,
                                                       const TunnelProtocolConfiguration* configuration) {
  try {
    return convertProfileToSettings(routingMethod, configuration);
  } catch (...) {
    return kStatusFail;
  }
}
