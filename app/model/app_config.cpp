#include "app/model/app_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/log/event_log.h"
#include "app/model/app_settings.h"
#include "config/config_store.h"
#include "config/settings_encryption.h"

namespace krv::app {

namespace {

std::string lowered(const std::string& text) {
  std::string out = text;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool isTrueWord(const std::string& text) {
  const std::string v = lowered(text);
  return v == "true" || v == "yes" || v == "1";
}

bool isFalseWord(const std::string& text) {
  const std::string v = lowered(text);
  return v == "false" || v == "no" || v == "0";
}

const std::string* managedValue(const ManagedConfig& configuration, const char* key) {
  const auto it = configuration.find(key);
  return it == configuration.end() ? nullptr : &it->second;
}

void storeFlag(const char* valueName, bool on, const char* failure) {
  if (failed(configSetDword(on ? 1 : 0, valueName, nullptr, ConfigScope::Global)) && failure) {
    KRVEventLog::instance().error(failure);
  }
}

void storeText(const char* valueName, const std::string* value, const char* failure) {
  if (!value) {
    (void)configDeleteValue(valueName, nullptr, ConfigScope::Global);
    return;
  }
  if (failed(configSetUtf8String(value->c_str(), static_cast<uint32_t>(value->size()), valueName, nullptr,
                                 ConfigScope::Global))) {
    KRVEventLog::instance().error(failure);
  }
}

// Reads the file only when root owns it and neither group nor others may write it.
std::optional<std::vector<uint8_t>> readManagedFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) {
      KRVEventLog::instance().warning("Managed configuration " + path + " cannot be opened; it is ignored");
    }
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    KRVEventLog::instance().warning("Managed configuration " + path +
                                    " is not a file of root that only root may write; it is ignored");
  } else if (static_cast<uint64_t>(st.st_size) > kMaxManagedConfigBytes) {
    KRVEventLog::instance().warning("Managed configuration " + path + " is too large; it is ignored");
  } else {
    std::vector<uint8_t> bytes(kMaxManagedConfigBytes + 1);
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got > kMaxManagedConfigBytes) {
      KRVEventLog::instance().warning("Managed configuration " + path + " is too large; it is ignored");
    } else {
      bytes.resize(got);
      out = std::move(bytes);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string KRVAppConfig::managedConfigPath() {
  const char* path = std::getenv("KRV_MANAGED_CONFIG");
  return path != nullptr && path[0] == '/' ? std::string(path) : std::string("/etc/krv/managed.json");
}

std::optional<ManagedConfig> KRVAppConfig::parseManagedConfig(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxManagedConfigBytes) return std::nullopt;
  const nlohmann::json parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  ManagedConfig out;
  for (const auto& item : parsed.items()) {
    const nlohmann::json& value = item.value();
    if (value.is_string()) {
      out[item.key()] = value.get<std::string>();
    } else if (value.is_boolean()) {
      out[item.key()] = value.get<bool>() ? "true" : "false";
    } else if (value.is_number()) {
      out[item.key()] = value.dump();
    }
  }
  return out;
}

std::optional<ManagedConfig> KRVAppConfig::getAppConfig() {
  const std::string path = managedConfigPath();
  const auto bytes = readManagedFile(path);
  if (!bytes) return std::nullopt;
  auto parsed = parseManagedConfig(*bytes);
  if (!parsed) {
    KRVEventLog::instance().warning("Managed configuration " + path + " is not a JSON object; it is ignored");
  }
  return parsed;
}

void KRVAppConfig::updateStoredConfig(const std::optional<ManagedConfig>& given) {
  const ManagedConfig configuration = given.value_or(ManagedConfig{});
  KRVEventLog::instance().info("Updating App Config values");

  if (const std::string* serial = managedValue(configuration, "serialnumber")) {
    storeText("AppConfigSerialNumber", serial, "Failed to save app config serial number");
  }
  if (const std::string* deviceName = managedValue(configuration, "devicename")) {
    KRVAppSettings::setDeviceName(*deviceName);
  }
  storeText("UserKey", managedValue(configuration, "username"), "Failed to save app config user name");
  if (const std::string* password = managedValue(configuration, "password")) {
    if (failed(configSetEncryptedUtf8(password->c_str(), static_cast<uint32_t>(password->size()), "PasswordKey",
                                      nullptr, ConfigScope::Global, kProtectSetting))) {
      KRVEventLog::instance().error("Failed to save app config password");
    }
  } else {
    (void)configDeleteValue("PasswordKey", nullptr, ConfigScope::Global);
  }
  storeText("ProfileDomain", managedValue(configuration, "domain"), "Failed to save app config domain");
  if (const std::string* block = managedValue(configuration, "blockpreconnectedtraffic")) {
    storeFlag("BlockPreConnectedTraffic", isTrueWord(*block), "Failed to save app config blockPreConnectedTraffic");
  }
  if (const std::string* block = managedValue(configuration, "blockifnotconnected")) {
    storeFlag("BlockIfNotConnected", isTrueWord(*block), "Failed to save app config blockIfNotConnected");
  }

  bool matched = false;
  if (const std::string* debug = managedValue(configuration, "debugloggingenabled")) {
    if (KRVAppSettings::debugEventsLocalControlAllowed()) {
      if (isTrueWord(*debug)) {
        KRVAppSettings::setDebugLogEnabled(true);
        matched = true;
      } else if (isFalseWord(*debug)) {
        KRVAppSettings::setDebugLogEnabled(false);
        matched = true;
      }
    }
  }
  storeFlag("DebugEventsAppConfigOverride", matched, nullptr);

  if (const std::string* adapter = managedValue(configuration, "virtualadapterinstantconfiguration")) {
    bool present = false;
    if (isTrueWord(*adapter) || isFalseWord(*adapter)) {
      storeFlag("VirtualAdapterInstantConfiguration", isTrueWord(*adapter), nullptr);
      present = true;
    }
    storeFlag("AppConfigVirtualAdapterInstantConfigurationOverridePresent", present, nullptr);
  } else {
    (void)configDeleteValue("AppConfigVirtualAdapterInstantConfigurationOverridePresent", nullptr,
                            ConfigScope::Global);
  }
}

ManagedConfig KRVAppConfig::filterSensitiveInformation(const ManagedConfig& configuration) {
  ManagedConfig out = configuration;
  if (const auto it = out.find("password"); it != out.end()) it->second.clear();
  return out;
}

}  // namespace krv::app
