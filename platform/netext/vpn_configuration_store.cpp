#include "platform/netext/vpn_configuration_store.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/defaults/app_group.h"
#include "platform/files/private_files.h"

namespace krv::netext {

namespace {

using nlohmann::json;

constexpr size_t kMaxDictionaryDepth = 8;
constexpr size_t kMaxReferenceBytes = 1024;
constexpr char kRecordSuffix[] = ".json";

std::string toHex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

std::optional<std::vector<uint8_t>> fromHex(const std::string& text) {
  if (text.size() % 2 != 0 || text.size() / 2 > kMaxReferenceBytes) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

json valueToJson(const platform::PlistValue& v);

json dictionaryToJson(const platform::PlistValue::Dictionary& d) {
  json o = json::object();
  for (const auto& [k, v] : d) o[k] = valueToJson(v);
  return o;
}

// Strings, integers, booleans, arrays and dictionaries; anything else is
// written as null (and refused when read back).
json valueToJson(const platform::PlistValue& v) {
  if (const auto* s = v.as<std::string>()) return *s;
  if (const auto* i = v.as<int64_t>()) return *i;
  if (const auto* b = v.as<bool>()) return *b;
  if (const auto* d = v.as<platform::PlistValue::Dictionary>()) return dictionaryToJson(*d);
  if (const auto* a = v.as<platform::PlistValue::Array>()) {
    json arr = json::array();
    for (const auto& e : *a) arr.push_back(valueToJson(e));
    return arr;
  }
  return nullptr;
}

bool jsonToValue(const json& j, size_t depth, platform::PlistValue* out) {
  if (depth > kMaxDictionaryDepth) return false;
  if (j.is_string()) {
    *out = platform::PlistValue(j.get<std::string>());
  } else if (j.is_boolean()) {
    *out = platform::PlistValue(j.get<bool>());
  } else if (j.is_number_integer()) {
    *out = platform::PlistValue(j.get<int64_t>());
  } else if (j.is_array()) {
    platform::PlistValue::Array a;
    for (const json& e : j) {
      platform::PlistValue v;
      if (!jsonToValue(e, depth + 1, &v)) return false;
      a.push_back(std::move(v));
    }
    *out = platform::PlistValue(std::move(a));
  } else if (j.is_object()) {
    platform::PlistValue::Dictionary d;
    for (const auto& [k, e] : j.items()) {
      platform::PlistValue v;
      if (!jsonToValue(e, depth + 1, &v)) return false;
      d.emplace(k, std::move(v));
    }
    *out = platform::PlistValue(std::move(d));
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool isValidProfileName(const std::string& name) {
  if (name.empty() || name.size() > kMaxProfileNameLength || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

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
  return o.dump(2) + "\n";
}

Status parseVpnConfiguration(std::span<const uint8_t> bytes, VpnConfiguration* out) {
  if (bytes.size() > kMaxVpnConfigurationBytes) return kStatusInvalidArg;
  const json o = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (o.is_discarded() || !o.is_object()) return kStatusInvalidArg;
  static const char* const kKnown[] = {"name",         "serverAddress", "username",
                                       "passwordReference", "identityReference", "providerConfiguration",
                                       "routingMethod", "perApp",       "includeAllNetworks",
                                       "filterVendorConfiguration", "filterIdentityReference"};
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
  for (const auto& [key, field] : {std::pair{"perApp", &c.perApp}, std::pair{"includeAllNetworks", &c.includeAllNetworks}}) {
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

std::vector<std::string> VpnConfigurationStore::names() const {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder_.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string file = e->d_name;
    const size_t suffix = sizeof kRecordSuffix - 1;
    if (file.size() <= suffix || file.compare(file.size() - suffix, suffix, kRecordSuffix) != 0) continue;
    const std::string name = file.substr(0, file.size() - suffix);
    VpnConfiguration c;
    if (load(name, &c) == kStatusSuccess) out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace krv::netext
