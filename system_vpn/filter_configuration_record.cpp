#include "system_vpn/filter_configuration_record.h"

#include <algorithm>

#include "platform/files/private_files.h"
#include "system_vpn/record_json.h"

namespace krv::netext {

namespace {

bool isPrintableAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// Each key of `o` must be one of `known`.
bool onlyKnownKeys(const nlohmann::json& o, std::initializer_list<const char*> known) {
  for (const auto& item : o.items()) {
    const std::string& key = item.key();
    if (std::none_of(known.begin(), known.end(), [&key](const char* k) { return key == k; })) return false;
  }
  return true;
}

// An optional text of at most kMaxFilterTextBytes without NUL: false when
// present and not such a text.
bool optionalFilterText(const nlohmann::json& o, const char* key, std::optional<std::string>* out) {
  const auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_string()) return false;
  std::string text = it->get<std::string>();
  if (text.size() > kMaxFilterTextBytes || text.find('\0') != std::string::npos) return false;
  *out = std::move(text);
  return true;
}

bool requiredFilterFlag(const nlohmann::json& o, const char* key, bool* out) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

}  // namespace

std::string filterConfigurationToJson(const FilterConfigurationRecord& r) {
  nlohmann::json o = nlohmann::json::object();
  if (r.localizedDescription) o["localizedDescription"] = *r.localizedDescription;
  o["enabled"] = r.enabled;
  if (r.providerConfiguration) {
    const FilterProviderConfiguration& p = *r.providerConfiguration;
    nlohmann::json c = nlohmann::json::object();
    c["filterSockets"] = p.filterSockets;
    c["filterPackets"] = p.filterPackets;
    c["filterDataProviderBundleIdentifier"] = p.filterDataProviderBundleIdentifier;
    if (p.vendorConfiguration) c["vendorConfiguration"] = dictionaryToJson(*p.vendorConfiguration);
    if (p.serverAddress) c["serverAddress"] = *p.serverAddress;
    if (p.username) c["username"] = *p.username;
    if (p.organization) c["organization"] = *p.organization;
    o["providerConfiguration"] = std::move(c);
  }
  return o.dump(2) + "\n";
}

Status parseFilterConfiguration(std::span<const uint8_t> bytes, FilterConfigurationRecord* out) {
  if (bytes.size() > kMaxFilterConfigurationBytes) return kStatusInvalidArg;
  const nlohmann::json o = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (o.is_discarded() || !o.is_object()) return kStatusInvalidArg;
  if (!onlyKnownKeys(o, {"localizedDescription", "enabled", "providerConfiguration"})) return kStatusInvalidArg;
  FilterConfigurationRecord r;
  if (!optionalFilterText(o, "localizedDescription", &r.localizedDescription)) return kStatusInvalidArg;
  if (!requiredFilterFlag(o, "enabled", &r.enabled)) return kStatusInvalidArg;
  if (const auto it = o.find("providerConfiguration"); it != o.end()) {
    const nlohmann::json& c = *it;
    if (!c.is_object() || !onlyKnownKeys(c, {"filterSockets", "filterPackets", "filterDataProviderBundleIdentifier",
                                             "vendorConfiguration", "serverAddress", "username", "organization"})) {
      return kStatusInvalidArg;
    }
    FilterProviderConfiguration p;
    if (!requiredFilterFlag(c, "filterSockets", &p.filterSockets) ||
        !requiredFilterFlag(c, "filterPackets", &p.filterPackets)) {
      return kStatusInvalidArg;
    }
    const auto bundle = c.find("filterDataProviderBundleIdentifier");
    if (bundle == c.end() || !bundle->is_string()) return kStatusInvalidArg;
    p.filterDataProviderBundleIdentifier = bundle->get<std::string>();
    if (p.filterDataProviderBundleIdentifier.empty() || p.filterDataProviderBundleIdentifier.size() > kMaxFilterTextBytes ||
        !isPrintableAscii(p.filterDataProviderBundleIdentifier)) {
      return kStatusInvalidArg;
    }
    if (const auto vendor = c.find("vendorConfiguration"); vendor != c.end()) {
      p.vendorConfiguration = jsonToDictionary(*vendor);
      if (!p.vendorConfiguration) return kStatusInvalidArg;
    }
    if (!optionalFilterText(c, "serverAddress", &p.serverAddress) || !optionalFilterText(c, "username", &p.username) ||
        !optionalFilterText(c, "organization", &p.organization)) {
      return kStatusInvalidArg;
    }
    r.providerConfiguration = std::move(p);
  }
  *out = std::move(r);
  return kStatusSuccess;
}

std::string filterConfigurationPathFor(const std::string& configurationFolder) {
  std::string folder = configurationFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const size_t slash = folder.rfind('/');
  if (slash == std::string::npos) return kFilterConfigurationFileName;
  return folder.substr(0, slash + 1) + kFilterConfigurationFileName;
}

Status loadFilterConfiguration(const std::string& path, FilterConfigurationRecord* out) {
  std::vector<uint8_t> bytes;
  const Status s = platform::readWholeFile(path, &bytes, kMaxFilterConfigurationBytes);
  if (s == kStatusNotFound) return s;
  if (s != kStatusSuccess) return kStatusInvalidArg;
  return parseFilterConfiguration(bytes, out);
}

Status saveFilterConfiguration(const std::string& path, const FilterConfigurationRecord& record) {
  const std::string text = filterConfigurationToJson(record);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  FilterConfigurationRecord check;
  if (parseFilterConfiguration(bytes, &check) != kStatusSuccess || !(check == record)) return kStatusInvalidArg;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !platform::ensurePrivateDirectory(path.substr(0, slash))) {
    return kStatusFail;
  }
  return platform::writeFileAtomically(path, bytes);
}

}  // namespace krv::netext
