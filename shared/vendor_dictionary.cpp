#include "shared/vendor_dictionary.h"

#include <charconv>

namespace krv {

namespace {

using platform::PlistValue;

constexpr char kPort[] = "port";
constexpr char kDomain[] = "domain";
constexpr char kServerSuffix[] = "serversuffix";
constexpr char kProfileId[] = "profileid";
constexpr char kSerialNumber[] = "serialnumber";
constexpr char kDeviceName[] = "devicename";
constexpr char kUsername[] = "username";
constexpr char kPassword[] = "password";
constexpr char kCertSummary[] = "certificatesubjectsummary";
constexpr char kValidateServer[] = "validateserver";
constexpr char kValidateTessaruServer[] = "validatetessaruserver";
constexpr char kValidateTessaruServerUi[] = "validatetessaruserverui";
constexpr char kNeverPrompt[] = "neverprompt";
constexpr char kCreatedByTessaru[] = "createdbytessaru";
constexpr char kBlockPreConnectedTraffic[] = "blockpreconnectedtraffic";
constexpr char kDebugLoggingEnabled[] = "debugloggingenabled";
constexpr char kVirtualAdapterInstantConfiguration[] = "virtualadapterinstantconfiguration";

std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool inTrueSet(const std::string& value) {
  const std::string v = asciiLower(value);
  return v == "true" || v == "yes" || v == "1";
}

bool inFalseSet(const std::string& value) {
  const std::string v = asciiLower(value);
  return v == "false" || v == "no" || v == "0";
}

std::optional<std::string> textOf(const PlistValue& value) {
  if (const auto* s = value.as<std::string>()) return *s;
  if (const auto* b = value.as<bool>()) return std::string(*b ? "1" : "0");
  if (const auto* i = value.as<int64_t>()) return std::to_string(*i);
  if (const auto* d = value.as<double>()) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, *d);
    return std::string(buffer, r.ptr);
  }
  if (const auto* a = value.as<PlistValue::Array>()) {
    if (!a->empty() && a->front().is<std::string>()) return *a->front().as<std::string>();
  }
  return std::nullopt;
}

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

std::optional<std::string> KRVVendorDictionary::getValueFromDictionary(const Dictionary* dictionary,
                                                                       const std::string& key) {
  if (!dictionary) return std::nullopt;
  auto it = dictionary->find(key);
  if (it == dictionary->end()) return std::nullopt;
  return textOf(it->second);
}

void KRVVendorDictionary::applyKey(const Dictionary& dictionary, const std::string& key) {
  const std::string name = asciiLower(key);
  const std::optional<std::string> value = getValueFromDictionary(&dictionary, key);
  std::optional<std::string>* text = nullptr;
  if (name == kPort) text = &port;
  if (name == kDomain) text = &domain;
  if (name == kServerSuffix) text = &eapHost;
  if (name == kProfileId) text = &profileId;
  if (name == kSerialNumber) text = &serialNumber;
  if (name == kDeviceName) text = &deviceName;
  if (name == kUsername) text = &username;
  if (name == kPassword) text = &password;
  if (text) {
    *text = value;
    return;
  }
  if (name == kCertSummary) {
    // The summary is taken as it stands: a text, or nothing for any other kind
    // of value. A key spelled in other letter case delivers its value too.
    const PlistValue& v = dictionary.at(key);
    certSummary = v.is<std::string>() ? std::optional<std::string>(*v.as<std::string>()) : std::nullopt;
    return;
  }
  if (!value) return;
  bool* flag = nullptr;
  if (name == kValidateServer) flag = &eapValidateCert;
  if (name == kValidateTessaruServerUi) flag = &imaValidateCert;
  if (name == kCreatedByTessaru) flag = &createdByTessaru;
  if (name == kBlockPreConnectedTraffic) flag = &blockPreConnectedTraffic;
  if (flag) {
    *flag = inTrueSet(*value);
  } else if (name == kValidateTessaruServer) {
    imaValidateCertOverride = inTrueSet(*value);
    imaValidateCertOverridePresent = true;
  } else if (name == kNeverPrompt) {
    neverPromptOverride = inTrueSet(*value);
    neverPromptOverridePresent = true;
  } else if (name == kDebugLoggingEnabled) {
    debugLoggingOverridePresent = true;
    if (inTrueSet(*value)) {
      debugLoggingEnabled = true;
    } else if (inFalseSet(*value)) {
      debugLoggingEnabled = false;
    } else {
      debugLoggingOverridePresent = false;
    }
  } else if (name == kVirtualAdapterInstantConfiguration) {
    if (inTrueSet(*value)) {
      virtualAdapterInstantConfiguration = true;
      virtualAdapterInstantConfigurationPresent = true;
    } else if (inFalseSet(*value)) {
      virtualAdapterInstantConfiguration = false;
      virtualAdapterInstantConfigurationPresent = true;
    }
  }
}

KRVVendorDictionary KRVVendorDictionary::instanceFromDictionary(const Dictionary* dictionary) {
  KRVVendorDictionary model;
  if (!dictionary) return model;
  for (const auto& [key, value] : *dictionary) model.applyKey(*dictionary, key);
  return model;
}

KRVVendorDictionary::Dictionary KRVVendorDictionary::asDictionary() const {
  Dictionary out;
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {kPort, &port},           {kDomain, &domain},           {kServerSuffix, &eapHost},
      {kProfileId, &profileId}, {kSerialNumber, &serialNumber}, {kDeviceName, &deviceName},
      {kUsername, &username},   {kPassword, &password},       {kCertSummary, &certSummary},
  };
  for (const auto& [key, value] : texts) {
    if (*value) out[key] = **value;
  }
  out[kValidateServer] = boolText(eapValidateCert);
  if (imaValidateCertOverridePresent) out[kValidateTessaruServer] = boolText(imaValidateCertOverride);
  out[kValidateTessaruServerUi] = boolText(imaValidateCert);
  if (neverPromptOverridePresent) out[kNeverPrompt] = boolText(neverPromptOverride);
  out[kCreatedByTessaru] = boolText(createdByTessaru);
  out[kBlockPreConnectedTraffic] = boolText(blockPreConnectedTraffic);
  if (debugLoggingOverridePresent) out[kDebugLoggingEnabled] = boolText(debugLoggingEnabled);
  if (virtualAdapterInstantConfigurationPresent) {
    out[kVirtualAdapterInstantConfiguration] = boolText(virtualAdapterInstantConfiguration);
  }
  return out;
}

std::optional<KRVVendorDictionary::Dictionary> KRVVendorDictionary::filterSensitiveInformation(
    const Dictionary* dictionary) {
  if (!dictionary) return std::nullopt;
  Dictionary out = *dictionary;
  for (auto& [key, value] : out) {
    if (asciiLower(key) == kPassword) value = std::string();
  }
  return out;
}

}  // namespace krv
