// The VPN profile's provider dictionary and its model, KRVVendorDictionary:
// the flat dictionary of the system's own keys ("port", "domain",
// "serversuffix", "validateserver", ...) that tells the extension which port,
// names, credentials and switches a profile uses. The application reads and
// writes profiles through the model; the extension turns a profile's
// dictionary into a model at every tunnel start. The keys and their value
// forms are an external interface: management tools write them too.
//
// Keys are matched without regard to letter case on reading and written in
// lower case. Booleans are written as "true" and "false" and read against the
// true set {"true", "yes", "1"} and the false set {"false", "no", "0"}.
#pragma once

#include <optional>
#include <string>

#include "platform/plist/property_list.h"

namespace krv {

class KRVVendorDictionary {
 public:
  using Dictionary = platform::PlistValue::Dictionary;

  // The defaults, then every key of the dictionary applied in the
  // dictionary's order (a later spelling of a key wins). Unknown keys and
  // values of the wrong kind never fail. A null dictionary gives the defaults.
  static KRVVendorDictionary instanceFromDictionary(const Dictionary* dictionary);
  // The value of the key as text: a text unchanged, a list's first element
  // when it is a text, a number as its decimal text (a boolean as "1" or
  // "0"); nothing for other values and missing keys. The key is matched as
  // given.
  static std::optional<std::string> getValueFromDictionary(const Dictionary* dictionary, const std::string& key);
  // A copy whose password is replaced by an empty text (whatever the key's
  // letter case), for the profile's text description. Nothing for null.
  static std::optional<Dictionary> filterSensitiveInformation(const Dictionary* dictionary);

  // The dictionary of the model under the writing rules.
  Dictionary asDictionary() const;

  bool operator==(const KRVVendorDictionary&) const = default;

  std::optional<std::string> port;
  std::optional<std::string> domain;
  std::optional<std::string> eapHost;
  std::optional<std::string> profileId;
  std::optional<std::string> serialNumber;
  std::optional<std::string> deviceName;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> certSummary;
  bool eapValidateCert = true;
  bool imaValidateCert = true;
  bool imaValidateCertOverridePresent = false;
  bool imaValidateCertOverride = false;
  bool neverPromptOverride = false;
  bool neverPromptOverridePresent = false;
  bool createdByTessaru = false;
  bool blockPreConnectedTraffic = false;
  bool debugLoggingEnabled = false;
  bool debugLoggingOverridePresent = false;
  bool virtualAdapterInstantConfiguration = false;
  bool virtualAdapterInstantConfigurationPresent = false;

 private:
  void applyKey(const Dictionary& dictionary, const std::string& key);
};

}  // namespace krv
