#include "system_vpn/vpn_configuration_store.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/defaults/app_group.h"
#include "system_vpn/record_json.h"
#include "platform/files/private_files.h"

namespace krv::netext {

namespace {

using nlohmann::json;

constexpr char kRecordSuffix[] = ".json";

}  // namespace

bool isValidProfileName(const std::string& name) {
  if (name.empty() || name.size() > kMaxProfileNameLength || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string displayName(const VpnConfiguration& c) { return c.localizedDescription.value_or(c.name); }

std::string vpnConfigurationToJson(const VpnConfiguration& c) {
  json o = json::object();
  o["name"] = c.name;
  o["serverAddress"] = c.serverAddress;
  if (c.username) o["username"] = *c.username;
  if (c.passwordReference) o["passwordReference"] = toHex(*c.passwordReference);
  if (c.identityReference) o["identityReference"] = toHex(*c.identityReference);
  o["providerConfiguration"] = dictionaryToJson(c.providerConfiguration);
  o["routingMethod"] = c.routingMethod;
  o["perApp"] = c.perApp;
  o["includeAllNetworks"] = c.includeAllNetworks;
  if (c.filterVendorConfiguration) o["filterVendorConfiguration"] = dictionaryToJson(*c.filterVendorConfiguration);
  if (c.filterIdentityReference) o["filterIdentityReference"] = toHex(*c.filterIdentityReference);
  if (c.localizedDescription) o["localizedDescription"] = *c.localizedDescription;
  if (!c.enabled) o["enabled"] = false;
  return o.dump(2) + "\n";
}

Status parseVpnConfiguration(std::span<const uint8_t> bytes, VpnConfiguration* out) {
  if (bytes.size() > kMaxVpnConfigurationBytes) return kStatusInvalidArg;
  const json o = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (o.is_discarded() || !o.is_object()) return kStatusInvalidArg;
  static const char* const kKnown[] = {"name",         "serverAddress", "username",
                                       "passwordReference", "identityReference", "providerConfiguration",
                                       "routingMethod", "perApp",       "includeAllNetworks",
                                       "filterVendorConfiguration", "filterIdentityReference",
                                       "localizedDescription", "enabled"};
  for (const auto& item : o.items()) {
    const std::string& key = item.key();
    if (std::find_if(std::begin(kKnown), std::end(kKnown), [&key](const char* k) { return key == k; }) ==
        std::end(kKnown)) {
      return kStatusInvalidArg;
    }
  }
  VpnConfiguration c;
  auto text = [&o](const char* key, size_t maxLength, std::string* field, bool required) {
    const auto it = o.find(key);
    if (it == o.end()) return !required;
    if (!it->is_string()) return false;
    *field = it->get<std::string>();
    return field->size() <= maxLength && field->find('\0') == std::string::npos;
  };
  if (!text("name", kMaxProfileNameLength, &c.name, true) || !isValidProfileName(c.name)) return kStatusInvalidArg;
  if (!text("serverAddress", kMaxServerAddressLength, &c.serverAddress, true) || c.serverAddress.empty()) {
    return kStatusInvalidArg;
  }
  if (o.contains("username")) {
    std::string user;
    if (!text("username", 256, &user, true)) return kStatusInvalidArg;
    c.username = user;
  }
  for (const auto& [key, field] : {std::pair{"passwordReference", &c.passwordReference},
                                   std::pair{"identityReference", &c.identityReference},
                                   std::pair{"filterIdentityReference", &c.filterIdentityReference}}) {
    const auto it = o.find(key);
    if (it == o.end()) continue;
    if (!it->is_string()) return kStatusInvalidArg;
    *field = fromHex(it->get<std::string>());
    if (!*field) return kStatusInvalidArg;
  }
  if (const auto it = o.find("providerConfiguration"); it != o.end()) {
    platform::PlistValue v;
    if (!it->is_object() || !jsonToValue(*it, 0, &v)) return kStatusInvalidArg;
    c.providerConfiguration = *v.as<platform::PlistValue::Dictionary>();
  }
  if (const auto it = o.find("filterVendorConfiguration"); it != o.end()) {
    platform::PlistValue v;
    if (!it->is_object() || !jsonToValue(*it, 0, &v)) return kStatusInvalidArg;
    c.filterVendorConfiguration = *v.as<platform::PlistValue::Dictionary>();
  }
  if (const auto it = o.find("routingMethod"); it != o.end()) {
    if (!it->is_number_unsigned() || it->get<uint64_t>() > kMaxRoutingMethod) return kStatusInvalidArg;
    c.routingMethod = static_cast<uint32_t>(it->get<uint64_t>());
  }
  if (o.contains("localizedDescription")) {
    std::string description;
    if (!text("localizedDescription", kMaxLocalizedDescriptionBytes, &description, true)) return kStatusInvalidArg;
    c.localizedDescription = std::move(description);
  }
  for (const auto& [key, field] : {std::pair{"perApp", &c.perApp}, std::pair{"includeAllNetworks", &c.includeAllNetworks},
                                   std::pair{"enabled", &c.enabled}}) {
    const auto it = o.find(key);
    if (it == o.end()) continue;
    if (!it->is_boolean()) return kStatusInvalidArg;
    *field = it->get<bool>();
  }
  *out = std::move(c);
  return kStatusSuccess;
}

VpnConfigurationStore::VpnConfigurationStore(std::string folder) : folder_(std::move(folder)) {}

std::optional<VpnConfigurationStore> VpnConfigurationStore::forAppGroup(const std::string& group) {
  const std::optional<std::string> container = platform::appGroupContainerPath(group);
  if (!container) return std::nullopt;
  return VpnConfigurationStore(*container + "/VPNConfigurations");
}

Status VpnConfigurationStore::save(const VpnConfiguration& configuration) {
  VpnConfiguration check;
  const std::string text = vpnConfigurationToJson(configuration);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (parseVpnConfiguration(bytes, &check) != kStatusSuccess) return kStatusInvalidArg;
  if (!platform::ensurePrivateDirectory(folder_)) return kStatusFail;
  return platform::writeFileAtomically(folder_ + "/" + configuration.name + kRecordSuffix, bytes);
}

Status VpnConfigurationStore::load(const std::string& name, VpnConfiguration* out) const {
  if (!isValidProfileName(name)) return kStatusInvalidArg;
  std::vector<uint8_t> bytes;
  const Status s = platform::readWholeFile(folder_ + "/" + name + kRecordSuffix, &bytes, kMaxVpnConfigurationBytes);
  if (s == kStatusNotFound) return s;
  if (s != kStatusSuccess) return kStatusInvalidArg;
  VpnConfiguration c;
  if (parseVpnConfiguration(bytes, &c) != kStatusSuccess || c.name != name) return kStatusInvalidArg;
  *out = std::move(c);
  return kStatusSuccess;
}

Status VpnConfigurationStore::remove(const std::string& name) {
  if (!isValidProfileName(name)) return kStatusInvalidArg;
  const std::string path = folder_ + "/" + name + kRecordSuffix;
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? kStatusNotFound : kStatusFail;
  return kStatusSuccess;
}

std::vector<std::string> VpnConfigurationStore::recordNames() const {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder_.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string file = e->d_name;
    const size_t suffix = sizeof kRecordSuffix - 1;
    if (file.size() <= suffix || file.compare(file.size() - suffix, suffix, kRecordSuffix) != 0) continue;
    const std::string name = file.substr(0, file.size() - suffix);
    if (isValidProfileName(name)) out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> VpnConfigurationStore::names() const {
  std::vector<std::string> out;
  for (const std::string& name : recordNames()) {
    VpnConfiguration c;
    if (load(name, &c) == kStatusSuccess) out.push_back(name);
  }
  return out;
}

}  // namespace krv::netext
