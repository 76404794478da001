#include "reporting/model/continuous_fields.h"

#include "reporting/model/reporting_records.h"
#include "support/text/decimal_round.h"

namespace krv::reporting {
namespace {

// A text copied only when present and not empty.
std::optional<std::string> nonEmptyText(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<support::Decimal> roundedDecimal(const std::optional<double>& value, int places) {
  if (!value) return std::nullopt;
  return support::Decimal{support::decimalRound(*value, places)};
}

}  // namespace

std::string_view rawValue(ConnectionStatus status) {
  return status == ConnectionStatus::connected ? "Connected" : "Disconnected";
}

std::optional<ConnectionStatus> connectionStatusFromRawValue(std::string_view text) {
  if (text == "Connected") return ConnectionStatus::connected;
  if (text == "Disconnected") return ConnectionStatus::disconnected;
  return std::nullopt;
}

// --- adapters ---------------------------------------------------------------------------

ContinuousAdapterFieldsBase::ContinuousAdapterFieldsBase(const std::vector<KRVAdapterInfo>& adapters,
                                                         const std::optional<std::string>& groupName,
                                                         bool emptyFields) {
  KRVAssert::condition(!adapters.empty(), "Cannot report empty adapter info.");
  if (emptyFields) return;
  manu = TessaruClientState::deviceManufacturer();
  model = TessaruClientState::deviceModel();
  if (adapters.empty()) {
    csta = std::string(rawValue(ConnectionStatus::disconnected));
    return;
  }
  const KRVAdapterInfo& first = adapters.front();
  id = groupName ? groupName : first.macAddress;
  mac = first.macAddress;
  // A record's name is never absent; an empty one counts as none.
  const std::optional<std::string> name = groupName ? groupName
                                          : first.name.empty() ? std::nullopt
                                                               : std::optional<std::string>(first.name);
  if (name) oscn = first.displayName ? *name + " (" + *first.displayName + ")" : *name;
  std::string addresses;
  for (const KRVAdapterInfo& adapter : adapters) {
    for (const auto* list : {&adapter.ipv4Addresses, &adapter.ipv6Addresses}) {
      for (const std::string& text : *list) {
        if (!addresses.empty()) addresses += ',';
        addresses += text;
      }
    }
  }
  if (!addresses.empty()) {
    address = std::move(addresses);
    csta = std::string(rawValue(ConnectionStatus::connected));
  } else {
    csta = std::string(rawValue(ConnectionStatus::disconnected));
  }
}

std::unique_ptr<ContinuousAdapterFieldsBase> ContinuousAdapterFieldsBase::continuousFieldsForAdapter(
    const std::vector<KRVAdapterInfo>& adapters, const std::optional<std::string>& groupName, bool emptyFields) {
  KRVAssert::condition(!adapters.empty(), "Cannot report empty adapter info.");
  if (adapters.empty()) return nullptr;
  const int64_t type = adapters.front().adapterType;
  for (size_t i = 1; i < adapters.size(); ++i) {
    KRVAssert::condition(adapters[i].adapterType == type, "Cannot aggregate adapters of different types.");
    if (adapters[i].adapterType != type) return nullptr;
  }
  switch (type) {
    case kAdapterTypeWifi: return std::make_unique<ContinuousWiFiFields>(adapters, groupName, emptyFields);
    case kAdapterTypeWired: return std::make_unique<ContinuousNicFields>(adapters, groupName, emptyFields);
    case kAdapterTypeCellular: return std::make_unique<ContinuousWWANFields>(adapters, groupName, emptyFields);
    default: return nullptr;
  }
}

FieldsDictionary ContinuousAdapterFieldsBase::toDictionary(const std::optional<std::string>&, bool) const {
  return SampleFieldsBase::toDictionary(std::nullopt, true);
}

void ContinuousAdapterFieldsBase::adapterFields(FieldTable& table) const {
  table.add("id", id);
  table.add("manu", manu);
  table.add("model", model);
  table.add("oscn", oscn);
  table.add("address", address);
  table.add("mac", mac);
  table.add("csta", csta);
}

ContinuousWiFiFields::ContinuousWiFiFields(const std::vector<KRVAdapterInfo>& adapters,
                                           const std::optional<std::string>& groupName, bool emptyFields)
    : ContinuousAdapterFieldsBase(adapters, groupName, emptyFields) {
  KRVAssert::condition(adapters.size() == 1, "Unexpected aggregation of Wifi adapters in reporting.");
  if (emptyFields || adapters.empty()) return;
  const KRVAdapterInfo& first = adapters.front();
  ssid = first.ssid;
  bssid = first.bssid;
  security = first.wifiSecurityEnabled;
  auth = first.wifiAuthAlgorithm;
  mac = first.macAddress;
  if (first.rssi != 0) rssi = first.rssi;
  channel = first.channel;
  radio = first.wifiPhysicalLayerMode;
  enabled = first.powerOn;
}

void ContinuousWiFiFields::ownFields(FieldTable& table) const {
  table.add("ssid", ssid);
  table.add("bssid", bssid);
  table.add("security", security);
  table.add("rssi", rssi);
  table.add("enabled", enabled);
  table.add("channel", channel);
  table.add("radio", radio);
  table.add("auth", auth);
}

void ContinuousWWANFields::ownFields(FieldTable& table) const {
  table.add("tech", tech);
  table.add("radio", radio);
  table.add("sa", sa);
}

// --- applications, bandwidth, connector groups -------------------------------------------

void ContinuousAppEventFields::ownFields(FieldTable& table) const {
  table.add("name", name);
  table.add("friendly", friendly);
  table.add("path", path);
  table.add("version", version);
}

ContinuousBandwidthFields::ContinuousBandwidthFields(bool testInProgress) {
  if (testInProgress) bw_testing = true;
}

void ContinuousBandwidthFields::ownFields(FieldTable& table) const { table.add("bw_testing", bw_testing); }

void ContinuousConnectorGroupFields::ownFields(FieldTable& table) const {
  table.add("name", name);
  table.add("id", id);
}

// --- location ------------------------------------------------------------------------------

ContinuousLocationFields::ContinuousLocationFields(const LocationState& location) {
  if (location.isCollectingLocation) {
    noloc = false;
    current = location.locationIsCurrent;
    lat = roundedDecimal(location.lat, coordinateDecimalPlaces);
    lon = roundedDecimal(location.lon, coordinateDecimalPlaces);
    accm = roundedDecimal(location.accuracyMeters, accuracyDecimalPlaces);
  }
  locPermission = permissionText(location.locationPermission);
}

std::string ContinuousLocationFields::permissionText(int32_t status) {
  switch (status) {
    case kLocationNotDetermined: return "NotDetermined";
    case kLocationRestricted:
    case kLocationDenied: return "Denied";
    case kLocationAuthorizedAlways: return "Authorized";
    default: return std::to_string(status);
  }
}

void ContinuousLocationFields::ownFields(FieldTable& table) const {
  table.add("noloc", noloc);
  table.add("locPermission", locPermission);
  table.add("current", current);
  table.add("accm", accm);
  table.add("lat", lat);
  table.add("lon", lon);
}

// --- client state ------------------------------------------------------------------------

ContinuousTessaruFields::ContinuousTessaruFields(const TessaruClientState& state,
                                                 const std::optional<std::string>& tessaruAdapterPrefix,
                                                 const std::optional<std::string>& activeAdapterPrefix)
    : m_user(nonEmptyText(state.user)),
      tessaruDevAuthIdentity(nonEmptyText(state.deviceAuthId)),
      m_device(state.deviceName),
      tessaruClientVersion(TessaruClientState::tessaruClientVersion()),
      tessaruSession(state.sessionId),
      tessaruUserGroup(nonEmptyText(state.userGroup)),
      tessaruDeviceGroup(nonEmptyText(state.deviceGroup)),
      tessaruAdapter(tessaruAdapterPrefix),
      tessaruDisconnectReason(state.disconnectReason),
      tessaruPop(state.popAddress),
      vip(state.vipAddress),
      osver(TessaruClientState::osVersion()),
      plat(TessaruClientState::osName()),
      manu(TessaruClientState::deviceManufacturer()),
      model(TessaruClientState::deviceModel()),
      activeAdapter(activeAdapterPrefix),
      powerSource(state.powerSource),
      battPercent(state.batteryPercent),
      sleep(state.sleep),
      policyRuleset(state.policyRuleset),
      seCompliance(state.seCompliance) {
  if (state.tessaruState) tessaruState = std::string(displayText(*state.tessaruState));
}

void ContinuousTessaruFields::ownFields(FieldTable& table) const {
  table.add("m_user", m_user);
  table.add("tessaruDevAuthIdentity", tessaruDevAuthIdentity);
  table.add("m_device", m_device);
  table.add("tessaruClientVersion", tessaruClientVersion);
  table.add("tessaruSession", tessaruSession);
  table.add("tessaruUserGroup", tessaruUserGroup);
  table.add("tessaruDeviceGroup", tessaruDeviceGroup);
  table.add("tessaruAdapter", tessaruAdapter);
  table.add("tessaruState", tessaruState);
  table.add("tessaruDisconnectReason", tessaruDisconnectReason);
  table.add("tessaruPop", tessaruPop);
  table.add("vip", vip);
  table.add("osver", osver);
  table.add("plat", plat);
  table.add("manu", manu);
  table.add("model", model);
  table.add("activeAdapter", activeAdapter);
  table.add("powerSource", powerSource);
  table.add("battPercent", battPercent);
  table.add("sleep", sleep);
  table.add("policyRuleset", policyRuleset);
  table.add("seCompliance", seCompliance);
}

}  // namespace krv::reporting
