// KRVAuthPromptSettings: what the credential prompt window knows of each
// prompt type. From the extension's prompt dictionary it builds the rows the
// window shows (controls, labels, pre-filled values); from the rows the user
// filled it validates and builds the answer dictionary. Stateless and free
// of any window, so every rule is exercised without a user interface.
//
// Prompt dictionaries come from the extension over IPC: every key may be
// missing or of an unexpected kind, and such a key reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/ui/prompts/setting_model.h"

namespace krv::app {

// Prompt types of the credential window.
enum KRVAuthPromptType : int32_t {
  kPromptChangePassword = 1,
  kPromptChangePasswordEap = 2,
  kPromptLogonNotice = 3,
  kPromptPasscode = 4,
  kPromptNextPasscode = 5,
  kPromptNewPin = 6,
  kPromptGenericToken = 7,
  kPromptUserPassword = 12,
  kPromptCertificate = 25,
  kPromptCertificateDevice = 27,
  kPromptUserPasscode = 23,
  kPromptUserName = 30,
  kPromptBiometric = 32,
  kPromptSaml = 33,
  kPromptOidc = 34,
};

// The prompt dictionary's text of `key`; none when absent or not a text.
std::optional<std::string> promptText(const nlohmann::json& prompt, const char* key);
// The prompt dictionary's integer of `key` (a number, or a text of decimal
// digits with an optional sign); none otherwise.
std::optional<int64_t> promptInteger(const nlohmann::json& prompt, const char* key);
// Whether the dictionary holds `key` with any value.
bool promptHas(const nlohmann::json& prompt, const char* key);
// The number of UTF-16 code units of a UTF-8 text (a byte that starts a
// four-byte sequence counts two; a stray byte counts one).
size_t utf16Length(const std::string& text);

class KRVAuthPromptSettings {
 public:
  KRVAuthPromptSettings() = delete;

  static std::vector<KRVSettingModel> settingsForPromptType(int32_t promptType, const nlohmann::json& prompt);

  // The answer (texts only), or none with `outError` set to the message.
  static std::optional<nlohmann::json> authResponseDictionaryForPromptTypeAndSettings(
      int32_t promptType, const std::vector<KRVSettingModel>& values, bool useNewSystemPin,
      const std::optional<std::string>& systemPin, int32_t pinMin, int32_t pinMax, bool allowAlphPin,
      std::string* outError);

  // The rows that must hold something before the window offers its OK (a
  // user name counts empty when it is only white space). The user name and
  // password prompt needs the password too: an answer without one can only
  // be refused by the gateway.
  static std::vector<std::string> requiredNamesForPromptType(int32_t promptType, bool useNewSystemPin);

  static nlohmann::json stringValuesForNamedSettings(const std::vector<std::string>& names,
                                                     const std::vector<KRVSettingModel>& settings);
  static std::optional<std::string> domainInUserString(const std::optional<std::string>& user);
  static std::string displayStringForUser(const std::optional<std::string>& user,
                                          const std::optional<std::string>& domain);
  static bool isNilOrEmpty(const std::optional<std::string>& text);
};

}  // namespace krv::app
