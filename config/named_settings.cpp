#include "config/named_settings.h"

#include "config/certname/platform_strings.h"
#include "config/config_store.h"
#include "config/numbered_settings.h"
#include "base/text/bounded_string.h"

namespace krv {

namespace {

uint32_t setting(uint32_t id, uint32_t fallback) {
  uint32_t value = fallback;
  configGetDwordSetting(id, &value);
  return value;
}

std::optional<uint32_t> local(const char* name, ConfigScope scope) {
  uint32_t value = 0;
  if (failed(configGetDword(&value, name, nullptr, scope))) return std::nullopt;
  return value;
}

constexpr uint32_t kGwsAddressUnits = 260;

}  // namespace

bool configSavePasswordAllowed() {
  if (setting(1142, 0) != 0 || setting(1085, 1) != 0) return true;
  configDeleteValue("SavePassword", nullptr, ConfigScope::ProfileCurrentSubkey);
  return false;
}

bool isSavePasswordEnabled() {
  if (!configSavePasswordAllowed()) return false;
  bool save = false;
  configGetBool(&save, "SavePassword", ConfigScope::ProfileCurrentSubkey);
  return save;
}

Status getCustomLogonPrompt(char16_t* buffer, uint32_t* count) { return configGetUserString(1179, buffer, count); }

std::optional<std::string> configCopyCustomLogonPrompt() {
  char16_t prompt[26] = {};
  uint32_t count = 26;
  if (failed(getCustomLogonPrompt(prompt, &count)) || prompt[0] == 0) return std::nullopt;
  prompt[25] = 0;
  std::string text;
  if (failed(wideToCFString(prompt, &text))) return std::nullopt;
  return text;
}

Status getLogonRepromptCredential(uint32_t* out) {
  if (!out) return kStatusInvalidArg;
  if (auto v = local("LogonRepromptCredential", ConfigScope::ProfileSettings)) {
    *out = *v;
    return kStatusNotFound;
  }
  return configGetDwordSetting(1180, out);
}

bool isDialogQuellEnabled() {
  bool quell = false;
  if (succeeded(configGetBool(&quell, "AllDialogQuell", ConfigScope::ProfileSettings))) return !quell;
  return setting(1201, 0) == 0;
}

bool isTrayMenuEnabled() { return setting(1037, 1) != 0; }

uint32_t getDefaultPassthruMode() {
  if (setting(1096, 0) != 0) return 2;
  if (setting(1061, 1) != 0) {
    const auto mode = local("DefaultPassthruMode", ConfigScope::ProfileSettings);
    if (mode && *mode != 3) return *mode;
  }
  return setting(1059, 0) != 0 ? 1 : 0;
}

uint32_t getDefaultCredentialsOption() {
  uint32_t option = setting(1069, 0);
  if (setting(1070, 1) != 0) {
    const auto mode = local("DefaultCredentialsOption", ConfigScope::ProfileSettings);
    if (mode && *mode != 3) option = *mode;
  }
  return option == 1 ? 0 : option;
}

uint32_t getUserCredentialType() {
  uint32_t type = local("UserCredentialType", ConfigScope::ProfileCurrentSubkey).value_or(0);
  if (type == 4) return 1;
  if (type == 8) {
    bool allow = true;
    if (succeeded(configGetBool(&allow, "AllowCertAuth", ConfigScope::ProfileSettings)) && !allow) return 1;
  }
  return type;
}

Status getHelloListMask(uint32_t* out) {
  if (!out) return kStatusInvalidArg;
  uint32_t mask = local("HelloListMask", ConfigScope::ProfileCurrentSubkey).value_or(0);
  if (mask == 0) mask = local("HelloListMask", ConfigScope::ProfileSettings).value_or(0);
  if (mask == 0) mask = 4585;
  const uint32_t server = setting(1067, 0);
  *out = (mask & server) != 0 ? (mask & server) : mask;
  return kStatusSuccess;
}

Status configGetGwsAddress(SecureString& out) {
  char16_t units[kGwsAddressUnits + 1] = {};
  uint32_t size = kGwsAddressUnits * 2;
  const Status read = configGetBinary(units, &size, "GwsAddress", nullptr, ConfigScope::ProfileSettings);
  if (failed(read)) return read;
  Status status = kStatusSuccess;
  SecureString text = secureStringFromUtf16(units, size / 2, &status);
  secureWipe(units, sizeof units);
  if (failed(status)) return status;
  out = std::move(text);
  return kStatusSuccess;
}

Status configSetGwsAddress(const char* utf8, uint32_t byteLength) {
  Status status = kStatusSuccess;
  const SecureWideString wide = secureWideStringFromUtf8(utf8, byteLength, &status);
  if (failed(status)) return status;
  const Status stored = configSetBinary(wide.data(), static_cast<uint32_t>(wide.size() * 2), "GwsAddress", nullptr,
                                        ConfigScope::ProfileSettings);
  if (failed(stored)) return stored;
  const std::string subkey = "GWS " + std::string(utf8, byteLength);
  configSetCurrentSubkey(subkey.c_str());
  return kStatusSuccess;
}

bool isNoneUserName(const char16_t* name) {
  if (!name || name[0] == 0) return true;
  if (palStrICmpW(name, u"<NONE>") == 0) return true;
  const std::u16string_view n(name);
  return n == u"." || n == u".\\";
}

Status configBuildUserValueName(char out[kUserValueNameSize], const char* prefix, const char* user,
                                const char* domain, bool desktop) {
  Status s = palStrCopy(out, kUserValueNameSize, "");
  if (prefix && *prefix) {
    palStrCat(out, kUserValueNameSize, prefix);
    palStrCat(out, kUserValueNameSize, "\\");
  }
  palStrCat(out, kUserValueNameSize, desktop ? "Desktop" : "Tessaru");
  palStrCat(out, kUserValueNameSize, " Users\\");
  s = palStrCat(out, kUserValueNameSize, user && *user ? user : "__NOBODY__");
  if (domain && *domain) {
    palStrCat(out, kUserValueNameSize, "@");
    s = palStrCat(out, kUserValueNameSize, domain);
  }
  return s;
}

Status configGetUserBinary(void* buffer, uint32_t* size, const char* valueName, const char* prefix, const char* user,
                           const char* domain, bool desktop) {
  char subkey[kUserValueNameSize];
  configBuildUserValueName(subkey, prefix, user, domain, desktop);
  return configGetBinary(buffer, size, valueName, subkey, ConfigScope::ProfileCurrentSubkey);
}

Status configSetUserBinary(const void* bytes, uint32_t length, const char* valueName, const char* prefix,
                           const char* user, const char* domain, bool desktop) {
  char subkey[kUserValueNameSize];
  configBuildUserValueName(subkey, prefix, user, domain, desktop);
  return configSetBinary(bytes, length, valueName, subkey, ConfigScope::ProfileCurrentSubkey);
}

}  // namespace krv
