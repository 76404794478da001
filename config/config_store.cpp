#include "config/config_store.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <limits>

#include "shared/device_info.h"
#include "base/text/bounded_string.h"

namespace krv {

namespace {

constexpr char kRoot[] = "krv";

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// ASCII case-insensitive test that `key` begins with `prefix`.
bool startsWithFolded(std::string_view key, std::string_view prefix) {
  if (key.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (asciiLower(key[i]) != asciiLower(prefix[i])) return false;
  }
  return true;
}

bool equalsFolded(std::string_view a, std::string_view b) { return a.size() == b.size() && startsWithFolded(a, b); }

void appendComponent(std::string& path, std::string_view component) {
  if (component.empty()) return;
  if (!path.empty() && path.back() != '\\' && component.front() != '\\') path.push_back('\\');
  path.append(component);
}

std::string profileName() {
  auto source = configStoreProfileSource();
  return source ? source->profileName() : std::string();
}

std::string fullKey(const char* valueName, const char* subkey, ConfigScope scope) {
  std::string path = configBuildKeyPath(subkey, scope);
  if (path.empty()) return path;
  if (valueName && *valueName) {
    path.push_back('\\');
    path.append(valueName);
  }
  return path;
}

std::string currentSubkey(const std::string& profileRoot) {
  ConfigObject object;
  std::string key = profileRoot;
  appendComponent(key, "State");
  appendComponent(key, "CurrentSubkey");
  if (succeeded(configStoreGetObject(key, ConfigObjectType::String, &object))) {
    const std::string& name = std::get<std::string>(object);
    if (!name.empty()) return name;
  }
  return kConfigNoCurrentSubkey;
}

}  // namespace

struct ConfigEnumContext {
  uint32_t nextIndex = 0;
  std::vector<std::string> keys;
  std::string basePath;
  std::string lastChild;
};

// --- backend primitives --------------------------------------------------------

std::optional<ConfigDictionary> configCopyAll() { return configStoreBackend()->copyAll(); }

Status configStoreGetObject(const std::string& key, ConfigObjectType type, ConfigObject* out) {
  return configStoreBackend()->getObject(key, type, out);
}

Status configStoreSetObject(const std::string& key, const ConfigObject& object) {
  return configStoreBackend()->setObject(key, object);
}

Status configStoreHasKey(const std::string& key) { return configStoreBackend()->hasKey(key); }

Status configStoreRemoveKey(const std::string& key) { return configStoreBackend()->removeKey(key); }

Status configStoreRemoveKeysIf(const std::function<bool(std::string_view key)>& match) {
  return configStoreBackend()->removeKeysIf(match);
}

// --- key paths -------------------------------------------------------------------

std::string configGetProfileRoot() {
  const std::string name = profileName();
  if (name.empty() || name.find('\\') != std::string::npos) return {};
  std::string root = kRoot;
  appendComponent(root, "Profiles");
  appendComponent(root, name);
  return root;
}

std::string configBuildKeyPath(const char* subkey, ConfigScope scope) {
  std::string path;
  if (scope == ConfigScope::Global) {
    path = kRoot;
    appendComponent(path, "Settings");
  } else {
    path = configGetProfileRoot();
    if (path.empty()) return path;
    switch (scope) {
      case ConfigScope::ProfileSettings: appendComponent(path, "Settings"); break;
      case ConfigScope::ProfileState: appendComponent(path, "State"); break;
      case ConfigScope::ProfileCurrentSubkey: appendComponent(path, currentSubkey(path)); break;
      case ConfigScope::ProfileConfig: appendComponent(path, "Config"); break;
      default: return {};
    }
  }
  if (subkey) appendComponent(path, subkey);
  return path;
}

Status configKeyPathExists(const char* path) {
  if (!path || !*path) return kStatusFail;
  if (succeeded(configStoreHasKey(path))) return kStatusSuccess;
  const std::string prefix = std::string(path) + "\\";
  return configListKeysUnder(prefix).empty() ? kStatusFail : kStatusSuccess;
}

Status configKeyExists(const char* subkey, ConfigScope scope) {
  const std::string path = configBuildKeyPath(subkey, scope);
  if (path.empty()) return kStatusFail;
  return configKeyPathExists(path.c_str());
}

std::vector<std::string> configListKeysUnder(const std::string& prefix) {
  std::vector<std::string> out;
  const auto all = configCopyAll();
  if (!all) return out;
  for (const auto& [key, value] : *all) {
    if (startsWithFolded(key, prefix)) out.push_back(key);
  }
  return out;
}

// --- typed values --------------------------------------------------------------------

Status configGetTypedValue(const char* valueName, const char* subkey, ConfigScope scope, ConfigObjectType type,
                           ConfigObject* out) {
  const std::string key = fullKey(valueName, subkey, scope);
  if (key.empty()) return kStatusFail;
  return configStoreGetObject(key, type, out);
}

Status configSetTypedValue(const char* valueName, const char* subkey, ConfigScope scope,
                           const ConfigObject& object) {
  const std::string key = fullKey(valueName, subkey, scope);
  if (key.empty()) return kStatusFail;
  return failed(configStoreSetObject(key, object)) ? kStatusFail : kStatusSuccess;
}

Status configGetDword(uint32_t* out, const char* valueName, const char* subkey, ConfigScope scope) {
  if (!out || !valueName) return kStatusFail;
  ConfigObject object;
  if (failed(configGetTypedValue(valueName, subkey, scope, ConfigObjectType::Number, &object))) return kStatusFail;
  *out = static_cast<uint32_t>(static_cast<int32_t>(std::get<int64_t>(object)));
  return kStatusSuccess;
}

Status configSetDword(uint32_t value, const char* valueName, const char* subkey, ConfigScope scope) {
  if (!valueName) return kStatusFail;
  return configSetTypedValue(valueName, subkey, scope, ConfigObject(static_cast<int64_t>(static_cast<int32_t>(value))));
}

Status configGetBool(bool* out, const char* valueName, ConfigScope scope) {
  uint32_t value = 0;
  if (!out || failed(configGetDword(&value, valueName, nullptr, scope))) return kStatusFail;
  *out = value == 1;
  return kStatusSuccess;
}

Status configGetBinary(void* buffer, uint32_t* size, const char* valueName, const char* subkey, ConfigScope scope) {
  if (!size || !valueName) return kStatusFail;
  ConfigObject object;
  if (failed(configGetTypedValue(valueName, subkey, scope, ConfigObjectType::Data, &object))) return kStatusFail;
  const auto& data = std::get<platform::DefaultsData>(object);
  if (data.size() >= std::numeric_limits<uint32_t>::max()) return kStatusFail;
  const auto length = static_cast<uint32_t>(data.size());
  if (!buffer) {
    *size = length;
    return kStatusSuccess;
  }
  if (*size < length) {
    *size = length;
    return kStatusMoreData;
  }
  if (length > 0) std::memcpy(buffer, data.data(), length);
  *size = length;
  return kStatusSuccess;
}

Status configSetBinary(const void* bytes, uint32_t length, const char* valueName, const char* subkey,
                       ConfigScope scope) {
  if (!valueName || (!bytes && length > 0)) return kStatusFail;
  const auto* p = static_cast<const uint8_t*>(bytes);
  return configSetTypedValue(valueName, subkey, scope, ConfigObject(platform::DefaultsData(p, p + length)));
}

std::optional<std::vector<uint8_t>> configCopyBinary(const char* valueName, const char* subkey, ConfigScope scope) {
  ConfigObject object;
  if (!valueName || failed(configGetTypedValue(valueName, subkey, scope, ConfigObjectType::Data, &object))) {
    return std::nullopt;
  }
  return std::move(std::get<platform::DefaultsData>(object));
}

Status configSetCurrentSubkey(const char* name) {
  const SecureWideString wide = secureWideStringFromCString(name);
  configSetWideString(wide.data(), static_cast<uint32_t>(wide.size()), "CurrentSubkey", nullptr,
                      ConfigScope::ProfileState);
  return kStatusSuccess;
}

Status configSetWideString(const char16_t* text, uint32_t length, const char* valueName, const char* subkey,
                           ConfigScope scope) {
  if (!valueName || (!text && length > 0)) return kStatusFail;
  Status status = kStatusSuccess;
  std::string utf8 = utf16ToStdString(text, length, &status);
  if (failed(status)) return kStatusFail;
  const Status stored = configSetTypedValue(valueName, subkey, scope, ConfigObject(std::move(utf8)));
  return stored;
}

Status configGetWideString(char16_t* buffer, uint32_t* count, const char* valueName, const char* subkey,
                           ConfigScope scope) {
  if (!count || !valueName) return kStatusFail;
  ConfigObject object;
  if (failed(configGetTypedValue(valueName, subkey, scope, ConfigObjectType::String, &object))) return kStatusFail;
  std::string& utf8 = std::get<std::string>(object);
  Status status = kStatusSuccess;
  const SecureWideString wide = secureWideStringFromUtf8(utf8.data(), utf8.size(), &status);
  secureWipe(utf8.data(), utf8.size());
  if (failed(status) || wide.size() >= std::numeric_limits<uint32_t>::max()) return kStatusFail;
  const uint32_t needed = static_cast<uint32_t>(wide.size()) + 1;
  const uint32_t capacity = *count;
  *count = needed;
  if (!buffer) return kStatusSuccess;
  if (capacity < needed) return kStatusFail;
  return failed(palWcsCopy(buffer, capacity, wide.c_str())) ? kStatusFail : kStatusSuccess;
}

Status configGetWideStringAlloc(SecureWideString& out, const char* valueName, const char* subkey, ConfigScope scope) {
  out.clear();
  uint32_t count = 0;
  const Status query = configGetWideString(nullptr, &count, valueName, subkey, scope);
  if (failed(query)) return query;
  SecureWideString text;
  if (!text.resize(count)) return kStatusNoMemory;
  uint32_t capacity = count + 1;
  const Status read = configGetWideString(text.data(), &capacity, valueName, subkey, scope);
  if (failed(read)) return read;
  text.truncate(capacity - 1);
  out = std::move(text);
  return kStatusSuccess;
}

Status configSetUtf8String(const char* utf8, uint32_t byteLength, const char* valueName, const char* subkey,
                           ConfigScope scope) {
  Status status = kStatusSuccess;
  const SecureWideString wide = secureWideStringFromUtf8(utf8, byteLength, &status);
  if (failed(status)) return status;
  return configSetWideString(wide.data(), static_cast<uint32_t>(wide.size()), valueName, subkey, scope);
}

Status configGetUtf8String(SecureString& out, const char* valueName, const char* subkey, ConfigScope scope) {
  SecureWideString wide;
  const Status read = configGetWideStringAlloc(wide, valueName, subkey, scope);
  return failed(read) ? read : configMoveToUtf8(wide, out);
}

Status configMoveToUtf8(const SecureWideString& wide, SecureString& out) {
  Status status = kStatusSuccess;
  SecureString text = secureStringFromSecureWideString(wide, &status);
  if (failed(status)) return status;
  out = std::move(text);
  return kStatusSuccess;
}

Status configQueryRegistryValue(void* buffer, uint32_t* size, const char* subkey, const char* valueName) {
  if (!size || !valueName || (!buffer && *size != 0)) return kStatusFail;
  if (std::strcmp(valueName, "ComputerName") != 0) {
    return failed(configGetBinary(buffer, size, valueName, subkey, ConfigScope::ProfileSettings)) ? kStatusFail
                                                                                                   : kStatusSuccess;
  }
  const std::optional<std::string> name = normalizedDeviceName();
  if (!name) return kStatusFail;
  Status status = kStatusSuccess;
  const SecureWideString wide = secureWideStringFromUtf8(name->data(), name->size(), &status);
  if (failed(status)) return kStatusFail;
  const uint32_t needed = static_cast<uint32_t>((wide.size() + 1) * 2);
  if (!buffer) {
    *size = needed;
    return kStatusSuccess;
  }
  if (*size < needed) {
    *size = needed;
    return kStatusFail;
  }
  if (failed(palWcsCopyBytes(static_cast<char16_t*>(buffer), *size, wide.c_str()))) return kStatusFail;
  *size = needed;
  return kStatusSuccess;
}

// --- deletion and enumeration ---------------------------------------------------------

Status configDeleteKeyPath(const char* valueName, const std::string& path) {
  if (path.empty()) return kStatusFail;
  if (valueName && *valueName) {
    return failed(configStoreRemoveKey(path + "\\" + valueName)) ? kStatusFail : kStatusSuccess;
  }
  // The key and everything below it go in one write: a profile is never
  // left half deleted.
  const std::string below = path + "\\";
  const Status result =
      configStoreRemoveKeysIf([&](std::string_view key) { return key == path || startsWithFolded(key, below); });
  return failed(result) ? kStatusFail : kStatusSuccess;
}

Status configDeleteValue(const char* valueName, const char* subkey, ConfigScope scope) {
  return configDeleteKeyPath(valueName, configBuildKeyPath(subkey, scope));
}

Status configDeleteKey(const char* subkey, ConfigScope scope) {
  return configDeleteKeyPath(nullptr, configBuildKeyPath(subkey, scope));
}

Status configDeleteProfile(const char* profile) {
  if (!profile || !*profile || std::strchr(profile, '\\')) return kStatusFail;
  std::string path = kRoot;
  appendComponent(path, "Profiles");
  appendComponent(path, profile);
  return configDeleteKeyPath(nullptr, path);
}

Status configEnumSubkey(char* name, uint32_t capacity, ConfigEnumContext** context, const char* subkey,
                        ConfigScope scope) {
  if (!context) return kStatusFail;
  if (!*context) {
    auto* fresh = new (std::nothrow) ConfigEnumContext;
    if (!fresh) return kStatusFail;
    *context = fresh;
    const auto all = configCopyAll();
    fresh->basePath = configBuildKeyPath(subkey, scope);
    if (!all || all->empty() || fresh->basePath.empty()) {
      configEnumSubkeyClose(context);
      return kStatusFail;
    }
    for (const auto& [key, value] : *all) fresh->keys.push_back(key);
    std::sort(fresh->keys.begin(), fresh->keys.end());
    if (fresh->basePath.back() != '\\') fresh->basePath.push_back('\\');
  }
  ConfigEnumContext& c = **context;
  for (size_t i = c.nextIndex; i < c.keys.size(); ++i) {
    const std::string& key = c.keys[i];
    if (key.empty() || !startsWithFolded(key, c.basePath)) continue;
    const size_t start = c.basePath.size();
    const size_t end = key.find('\\', start);
    const std::string child = key.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (equalsFolded(child, c.lastChild)) continue;
    c.lastChild = child;
    c.nextIndex = static_cast<uint32_t>(i + 1);
    if (name && capacity > 0) palStrCopy(name, capacity, child.c_str());
    return kStatusSuccess;
  }
  configEnumSubkeyClose(context);
  return kStatusFail;
}

void configEnumSubkeyClose(ConfigEnumContext** context) {
  if (!context || !*context) return;
  delete *context;
  *context = nullptr;
}

}  // namespace krv
