#include "config/numbered_settings.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config_store.h"
#include "config/legacy_setting_blob.h"
#include "config/server_setting_table.h"
#include "config/settings_encryption.h"

namespace krv {

namespace {

constexpr char kSettings[] = "Settings";
constexpr char kUserSettings[] = "UserSettings";

// The current form is in use once "LastVersion" exists under "Settings".
bool currentFormInUse() {
  char16_t version[32];
  uint32_t count = 32;
  return succeeded(configGetWideString(version, &count, "LastVersion", kSettings, ConfigScope::ProfileCurrentSubkey));
}

Status readOne(char16_t* buffer, uint32_t* count, const char* valueName, const char* subkey, bool encrypted) {
  return encrypted ? configGetSecret(buffer, count, valueName, subkey, ConfigScope::ProfileCurrentSubkey,
                                     kProtectSetting)
                   : configGetWideString(buffer, count, valueName, subkey, ConfigScope::ProfileCurrentSubkey);
}

// Length of the text in the first `count` units (up to the first NUL).
size_t textLength(const char16_t* text, size_t count) {
  size_t n = 0;
  while (n < count && text[n] != 0) ++n;
  return n;
}

}  // namespace

Status configReadNumberedSetting(uint32_t id, char16_t* buffer, uint32_t* count, bool skipUser) {
  if (!count) return kStatusInvalidArg;
  if (*count != 0 && buffer) buffer[0] = 0;
  char name[9];
  settingValueName(id, name, sizeof name);
  const bool encrypted = settingIsEncrypted(id);
  if (!skipUser && settingIsKnown(id) && settingIsUserScoped(id)) {
    const uint32_t capacity = *count;
    if (succeeded(readOne(buffer, count, name, kUserSettings, encrypted))) return kStatusSuccess;
    *count = capacity;
  }
  return readOne(buffer, count, name, kSettings, encrypted);
}

Status configReadLegacySettingBlob(uint32_t id, void* out, uint32_t* size) {
  if (!size) return kStatusInvalidArg;
  const char* blobName = settingIsKnown(id) && settingIsUserScoped(id) ? "RpcUserSettings" : "RpcSettings";
  const uint32_t capacity = *size;
  *size = 0;
  uint32_t length = 0;
  Status query = configGetBinary(nullptr, &length, blobName, nullptr, ConfigScope::ProfileCurrentSubkey);
  if (failed(query) && std::strcmp(blobName, "RpcUserSettings") == 0) {
    blobName = "RpcSettings";
    query = configGetBinary(nullptr, &length, blobName, nullptr, ConfigScope::ProfileCurrentSubkey);
  }
  if (failed(query) || length == 0) return query;
  std::vector<uint8_t> blob(length);
  uint32_t got = length;
  const Status read = configGetBinary(blob.data(), &got, blobName, nullptr, ConfigScope::ProfileCurrentSubkey);
  if (failed(read)) return read;
  blob.resize(got);
  std::span<const uint8_t> data;
  // A malformed blob counts as one that does not hold the setting.
  if (failed(legacySettingBlobFind(blob, id, &data))) return kStatusNotFound;
  *size = static_cast<uint32_t>(data.size());
  if (data.size() > capacity || (!out && !data.empty())) return kStatusMoreData;
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  return kStatusSuccess;
}

Status configGetDwordSetting(uint32_t id, uint32_t* out) {
  if (!out) return kStatusInvalidArg;
  if (!currentFormInUse()) {
    uint32_t size = sizeof(uint32_t);
    return configReadLegacySettingBlob(id, out, &size);
  }
  char16_t text[12];
  uint32_t count = 12;
  const Status read = configReadNumberedSetting(id, text, &count, false);
  if (failed(read)) return read;
  const SecureString utf8 = secureStringFromWideCString(text);
  *out = static_cast<uint32_t>(std::strtoll(utf8.c_str(), nullptr, 10));
  return kStatusSuccess;
}

Status configGetUserString(uint32_t id, char16_t* buffer, uint32_t* count) {
  if (!count) return kStatusInvalidArg;
  if (currentFormInUse()) return configReadNumberedSetting(id, buffer, count, false);
  uint32_t bytes = *count > UINT32_MAX / 2 ? UINT32_MAX : *count * 2;
  const Status s = configReadLegacySettingBlob(id, buffer, &bytes);
  *count = bytes / 2;
  return s;
}

Status configGetUserStringAlloc(uint32_t id, SecureWideString& out) {
  out.clear();
  uint32_t count = 0;
  const Status query = configGetUserString(id, nullptr, &count);
  if (failed(query) && query != kStatusMoreData) return query;
  SecureWideString text;
  if (!text.resize(count)) return kStatusNoMemory;
  uint32_t capacity = count + 1;
  const Status read = configGetUserString(id, text.data(), &capacity);
  if (failed(read)) return read;
  text.truncate(textLength(text.data(), std::min<uint32_t>(capacity, count)));
  out = std::move(text);
  return kStatusSuccess;
}

Status configGetSecretUtf8(uint32_t id, SecureString& out) {
  SecureWideString wide;
  const Status read = configGetUserStringAlloc(id, wide);
  return failed(read) ? read : configMoveToUtf8(wide, out);
}

bool configHasNumberedSetting(uint32_t id, bool skipUser) {
  char name[9];
  settingValueName(id, name, sizeof name);
  auto has = [&](const char* subkey) {
    const std::string path = configBuildKeyPath(subkey, ConfigScope::ProfileCurrentSubkey);
    return !path.empty() && succeeded(configStoreHasKey(path + "\\" + name));
  };
  if (!skipUser && settingIsUserScoped(id) && has(kUserSettings)) return true;
  return has(kSettings);
}

Status configClearCookieAndSettings(const char* subkey) {
  Status result = configDeleteValue("Cookie", subkey, ConfigScope::ProfileCurrentSubkey);
  for (const ServerSettingRow& row : serverSettingTable()) {
    char name[9];
    settingValueName(row.id, name, sizeof name);
    result = configDeleteValue(name, subkey, ConfigScope::ProfileCurrentSubkey);
  }
  return result;
}

}  // namespace krv
