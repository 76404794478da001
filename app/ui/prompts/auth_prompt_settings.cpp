#include "app/ui/prompts/auth_prompt_settings.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "app/log/event_log.h"
#include "app/model/app_settings.h"
#include "localization/localizations.h"
#include "shared/string_utils.h"

namespace krv::app {

using json = nlohmann::json;

std::optional<std::string> promptText(const json& prompt, const char* key) {
  if (!prompt.is_object()) return std::nullopt;
  const auto it = prompt.find(key);
  if (it == prompt.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> promptInteger(const json& prompt, const char* key) {
  if (!prompt.is_object()) return std::nullopt;
  const auto it = prompt.find(key);
  if (it == prompt.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(INT64_MAX) ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(v));
  }
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    int64_t v = 0;
    const char* first = s.data();
    const char* last = s.data() + s.size();
    if (first != last && *first == '+') ++first;
    const auto r = std::from_chars(first, last, v);
    if (first == last || r.ec != std::errc() || r.ptr != last) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

bool promptHas(const json& prompt, const char* key) { return prompt.is_object() && prompt.contains(key); }

size_t utf16Length(const std::string& text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0 && c <= 0xF7) ? 2 : 1;
  }
  return units;
}

namespace {

KRVSettingModel textInput(const char* name, const std::string& label, const std::optional<std::string>& value) {
  KRVSettingModel m = KRVSettingModel::stringSettingWithLabel(label, value);
  m.name = name;
  return m;
}

KRVSettingModel userNameRow(const json& prompt) {
  KRVSettingModel m = textInput("AuthName", Localizations::Username(), promptText(prompt, "AuthName"));
  m.enabled = promptHas(prompt, "AuthAllowIdentityChange");
  return m;
}

KRVSettingModel passwordRow() {
  const std::optional<std::string> custom = KRVAppSettings::customPasswordLabel();
  return KRVSettingModel::passwordSettingWithName(
      "AuthPassword", KRVStringUtils::isNullOrEmptyString(custom) ? Localizations::Password() : *custom);
}

KRVSettingModel domainRow(const json& prompt) {
  const std::optional<std::string> user = promptText(prompt, "AuthName");
  const std::optional<std::string> inName = KRVAuthPromptSettings::domainInUserString(user);
  KRVSettingModel m = textInput("AuthDomain", Localizations::Domain(), inName ? inName : promptText(prompt, "AuthDomain"));
  m.enabled = !inName && promptHas(prompt, "AuthAllowIdentityChange");
  return m;
}

std::string replaceEscapedLineFeeds(std::string text) {
  for (size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1)) text.replace(at, 2, "\n");
  return text;
}

std::string value(const json& values, const char* key) {
  const auto it = values.find(key);
  return it != values.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<KRVSettingModel> KRVAuthPromptSettings::settingsForPromptType(int32_t promptType, const json& prompt) {
  std::vector<KRVSettingModel> rows;
  switch (promptType) {
    case kPromptChangePassword:
    case kPromptChangePasswordEap:
      rows.push_back(KRVSettingModel::passwordSettingWithName("AuthPassword", Localizations::OldPassword()));
      rows.push_back(KRVSettingModel::passwordSettingWithName("AuthNewPassword", Localizations::NewPassword()));
      rows.push_back(KRVSettingModel::passwordSettingWithName("ConfirmNew", Localizations::NewPassword()));
      break;
    case kPromptLogonNotice:
      rows.push_back(
          KRVSettingModel::labelSettingWithLabel(replaceEscapedLineFeeds(promptText(prompt, "AuthLogonNotice").value_or(""))));
      break;
    case kPromptPasscode:
    case kPromptNextPasscode:
      rows.push_back(KRVSettingModel::passwordSettingWithName("AuthPasscode", Localizations::Passcode()));
      break;
    case kPromptNewPin:
      if (promptInteger(prompt, "AuthNewPinUserSelectable").value_or(0) != 0) {
        std::optional<KRVCharacterSet> disallowed;
        if (!promptHas(prompt, "AuthNewPinAlphanumeric")) disallowed = KRVCharacterSet::allButDecimalDigits();
        KRVSettingModel pin = KRVSettingModel::passwordSettingWithName("AuthNewPin", Localizations::NewPin());
        KRVSettingModel confirm = KRVSettingModel::passwordSettingWithName("ConfirmNew", Localizations::ConfirmPin());
        pin.disallowedCharacters = confirm.disallowedCharacters = disallowed;
        rows.push_back(std::move(pin));
        rows.push_back(std::move(confirm));
      } else {
        KRVSettingModel line =
            KRVSettingModel::labelSettingWithLabel(Localizations::NewPinFormat(promptText(prompt, "AuthNewPin").value_or("")));
        line.name = "AuthNewPin";
        rows.push_back(std::move(line));
      }
      break;
    case kPromptGenericToken:
      rows.push_back(KRVSettingModel::passwordSettingWithName("AuthGenericToken", Localizations::ValueLabel()));
      break;
    case kPromptUserPassword:
      rows.push_back(userNameRow(prompt));
      rows.push_back(passwordRow());
      rows.push_back(domainRow(prompt));
      if (promptText(prompt, "AllowSavedPasswords") == "true") {
        KRVSettingModel save = KRVSettingModel::boolSettingWithLabel(Localizations::SavePassword(),
                                                                     KRVAppSettings::savePasswords());
        save.name = "SavePassword";
        rows.push_back(std::move(save));
      }
      break;
    case kPromptUserPasscode:
      rows.push_back(userNameRow(prompt));
      rows.push_back(KRVSettingModel::passwordSettingWithName("AuthPasscode", Localizations::Passcode()));
      break;
    case kPromptUserName:
      rows.push_back(userNameRow(prompt));
      break;
    default:
      KRVEventLog::instance().error("Unknown auth prompt type " + std::to_string(promptType));
      break;
  }
  return rows;
}

json KRVAuthPromptSettings::stringValuesForNamedSettings(const std::vector<std::string>& names,
                                                         const std::vector<KRVSettingModel>& settings) {
  json out = json::object();
  for (const KRVSettingModel& row : settings) {
    if (row.settingType != KRVSettingModel::kText || !row.name) continue;
    for (const std::string& key : names) {
      if (key != *row.name) continue;
      std::string v = row.stringValue.value_or("");
      if (key == "AuthName" || key == "AuthDomain") v = KRVStringUtils::trim(v);
      out[key] = v;
    }
  }
  return out;
}

std::optional<json> KRVAuthPromptSettings::authResponseDictionaryForPromptTypeAndSettings(
    int32_t promptType, const std::vector<KRVSettingModel>& values, bool useNewSystemPin,
    const std::optional<std::string>& systemPin, int32_t pinMin, int32_t pinMax, bool allowAlphPin,
    std::string* outError) {
  auto fail = [&](std::string message) -> std::optional<json> {
    if (outError) *outError = std::move(message);
    return std::nullopt;
  };
  json answer = json::object();
  switch (promptType) {
    case kPromptChangePassword:
    case kPromptChangePasswordEap: {
      answer = stringValuesForNamedSettings({"AuthPassword", "AuthNewPassword", "ConfirmNew"}, values);
      if (value(answer, "AuthPassword").empty()) return fail(Localizations::OldPasswordCannotBeEmpty());
      if (value(answer, "AuthNewPassword").empty() || value(answer, "ConfirmNew").empty())
        return fail(Localizations::NewPasswordCannotBeEmpty());
      if (value(answer, "AuthNewPassword") != value(answer, "ConfirmNew"))
        return fail(Localizations::NewPasswordsDoNotMatch());
      answer.erase("ConfirmNew");
      break;
    }
    case kPromptLogonNotice:
      break;
    case kPromptPasscode:
    case kPromptNextPasscode:
      answer = stringValuesForNamedSettings({"AuthPasscode"}, values);
      if (value(answer, "AuthPasscode").empty()) return fail(Localizations::MustEnterPasscode());
      break;
    case kPromptNewPin:
      if (useNewSystemPin) {
        answer["AuthNewPin"] = systemPin.value_or("");
        break;
      }
      {
        answer = stringValuesForNamedSettings({"AuthNewPin", "ConfirmNew"}, values);
        const std::string pin = value(answer, "AuthNewPin");
        const std::string confirm = value(answer, "ConfirmNew");
        const int64_t length = static_cast<int64_t>(utf16Length(pin));
        if (pin.empty() || confirm.empty() || length < pinMin || length > pinMax)
          return fail(Localizations::PinSizeRequirementsFormat(
              pinMin, pinMax, allowAlphPin ? Localizations::Characters() : Localizations::Digits()));
        if (pin != confirm) return fail(Localizations::PinCodesDoNotMatch());
        answer.erase("ConfirmNew");
      }
      break;
    case kPromptGenericToken:
      answer = stringValuesForNamedSettings({"AuthGenericToken"}, values);
      if (value(answer, "AuthGenericToken").empty()) return fail(Localizations::MustEnterValue());
      break;
    case kPromptUserPassword: {
      answer = stringValuesForNamedSettings({"AuthName", "AuthPassword", "AuthDomain"}, values);
      const std::string user = value(answer, "AuthName");
      if (user.empty()) return fail(Localizations::MustEnterUsername());
      if (domainInUserString(user)) answer.erase("AuthDomain");
      bool save = false;
      for (const KRVSettingModel& row : values)
        if (row.name == "SavePassword" && row.boolValue) save = true;
      if (save) answer["SavePassword"] = "true";
      KRVAppSettings::setSavePasswords(save);
      break;
    }
    case kPromptUserPasscode:
      answer = stringValuesForNamedSettings({"AuthName", "AuthPasscode"}, values);
      if (value(answer, "AuthName").empty() || value(answer, "AuthPasscode").empty())
        return fail(Localizations::MustEnterUsernamePasscode());
      break;
    case kPromptUserName:
      answer = stringValuesForNamedSettings({"AuthName"}, values);
      if (value(answer, "AuthName").empty()) return fail(Localizations::MustEnterUsername());
      break;
    default:
      break;
  }
  return answer;
}

std::optional<std::string> KRVAuthPromptSettings::domainInUserString(const std::optional<std::string>& user) {
  if (!user || user->empty()) return std::nullopt;
  const size_t backslash = user->find('\\');
  if (backslash != std::string::npos) return user->substr(0, backslash);
  const size_t at = user->find('@');
  if (at != std::string::npos) return user->substr(at + 1);
  return std::nullopt;
}

std::string KRVAuthPromptSettings::displayStringForUser(const std::optional<std::string>& user,
                                                        const std::optional<std::string>& domain) {
  if (!user) return Localizations::UnknownUser();
  if (domainInUserString(user) || !domain || domain->empty()) return *user;
  return *domain + "\\" + *user;
}

std::vector<std::string> KRVAuthPromptSettings::requiredNamesForPromptType(int32_t promptType, bool useNewSystemPin) {
  switch (promptType) {
    case kPromptChangePassword:
    case kPromptChangePasswordEap: return {"AuthPassword", "AuthNewPassword", "ConfirmNew"};
    case kPromptPasscode:
    case kPromptNextPasscode: return {"AuthPasscode"};
    case kPromptNewPin:
      if (useNewSystemPin) return {};
      return {"AuthNewPin", "ConfirmNew"};
    case kPromptGenericToken: return {"AuthGenericToken"};
    case kPromptUserPassword: return {"AuthName", "AuthPassword"};
    case kPromptUserPasscode: return {"AuthName", "AuthPasscode"};
    case kPromptUserName: return {"AuthName"};
    default: return {};
  }
}

bool KRVAuthPromptSettings::isNilOrEmpty(const std::optional<std::string>& text) {
  return !text || KRVStringUtils::trim(*text).empty();
}

}  // namespace krv::app
