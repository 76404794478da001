#include "diagnostics/model/network_interface_test_result.h"

#include <cstdio>

#include "diagnostics/model/model_json.h"
#include "localization/localizations.h"
#include "support/text/text_helpers.h"

namespace krv::diagnostics {
namespace {

using modeljson::Json;
using reporting::NetworkTechnologyType;
using support::escapeHtml;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The whole text matches ^([0-9]{1,3}\.){3}[0-9]{1,3}(\/([0-9]|[1-2][0-9]|3[0-2]))?$
// (a group may exceed 255).
bool matchesIPv4AddressPattern(std::string_view text) {
  size_t i = 0;
  for (int group = 0; group < 4; ++group) {
    const size_t start = i;
    while (i < text.size() && isAsciiDigit(text[i]) && i - start < 3) ++i;
    if (i == start) return false;
    if (group < 3) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i == text.size()) return true;
  if (text[i] != '/') return false;
  const std::string_view prefix = text.substr(i + 1);
  if (prefix.size() == 1) return isAsciiDigit(prefix[0]);
  if (prefix.size() != 2 || !isAsciiDigit(prefix[1])) return false;
  return prefix[0] == '1' || prefix[0] == '2' || (prefix[0] == '3' && prefix[1] <= '2');
}

bool hasDefaultRoute(const std::optional<NetworkInterfaceTestResult::RouteEntries>& entries,
                     const std::string& interfaceName) {
  if (!entries) return false;
  for (const auto& entry : *entries) {
    if (entry && entry->destinationAddress() == NetworkInterfaceTestResult::DEFAULT_GATEWAY_STRING &&
        entry->interfaceName() == interfaceName) {
      return true;
    }
  }
  return false;
}

bool isSecondGenerationCellular(NetworkTechnologyType technology) {
  return technology == NetworkTechnologyType::GPRS || technology == NetworkTechnologyType::EDGE ||
         technology == NetworkTechnologyType::CDMA_1XRTT;
}

std::string yesOrNo(bool value) { return value ? Localizations::YES() : Localizations::NO(); }

// A count for a list cell: empty when absent or 0.
template <class Number>
std::string countCell(const std::optional<Number>& value) {
  return value && *value != 0 ? std::to_string(*value) : std::string();
}

// The rows every status table starts with: interface name, connected, and
// for a connected interface whether it is the active one.
std::vector<std::string> statusRows(const std::optional<std::string>& interfaceName,
                                    const std::optional<bool>& connected,
                                    const std::optional<std::string>& activeAdapter) {
  std::vector<std::string> rows;
  if (interfaceName) {
    rows.push_back(
        DiagnosticTestResult::createHTMLKeyValueRowData(Localizations::InterfaceName(), escapeHtml(*interfaceName)));
  }
  const bool isConnected = connected.value_or(false);
  rows.push_back(DiagnosticTestResult::createHTMLKeyValueRowData(Localizations::ConnectionStateConnected(),
                                                                 yesOrNo(isConnected)));
  if (isConnected) {
    rows.push_back(DiagnosticTestResult::createHTMLKeyValueRowData(Localizations::ActiveInterface(),
                                                                   yesOrNo(activeAdapter == interfaceName)));
  }
  return rows;
}

// Reads an optional array of texts; false when it is there but is not one.
bool readTextList(const modeljson::JsonObjectReader& reader, const char* key,
                  std::optional<std::vector<std::string>>& out) {
  const Json* value = reader.member(key);
  if (!value) return true;
  if (!value->is_array()) return false;
  std::vector<std::string> texts;
  for (const Json& element : *value) {
    const auto* text = element.get_ptr<const std::string*>();
    if (!text) return false;
    texts.push_back(*text);
  }
  out = std::move(texts);
  return true;
}

void putText(Json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

}  // namespace

// --- status records ---------------------------------------------------------------------

Json EthernetStatus::encodeJson() const {
  Json object = Json::object();
  putText(object, "interfaceName", interfaceName);
  if (connected) object["connected"] = *connected;
  return object;
}

std::optional<EthernetStatus> EthernetStatus::decodeJson(const Json& json) {
  modeljson::JsonObjectReader reader(json);
  EthernetStatus status;
  reader.optional("interfaceName", status.interfaceName);
  reader.optional("connected", status.connected);
  if (!reader.ok()) return std::nullopt;
  return status;
}

Json WiFiStatus::encodeJson() const {
  Json object = Json::object();
  putText(object, "interfaceName", interfaceName);
  putText(object, "ssid", ssid);
  putText(object, "bssid", bssid);
  if (connected) object["connected"] = *connected;
  return object;
}

std::optional<WiFiStatus> WiFiStatus::decodeJson(const Json& json) {
  modeljson::JsonObjectReader reader(json);
  WiFiStatus status;
  reader.optional("interfaceName", status.interfaceName);
  reader.optional("ssid", status.ssid);
  reader.optional("bssid", status.bssid);
  reader.optional("connected", status.connected);
  if (!reader.ok()) return std::nullopt;
  return status;
}

Json WWANStatus::encodeJson() const {
  Json object = Json::object();
  putText(object, "interfaceName", interfaceName);
  if (connected) object["connected"] = *connected;
  if (networkTechnology) object["networkTechnology"] = std::string(reporting::rawValue(*networkTechnology));
  return object;
}

std::optional<WWANStatus> WWANStatus::decodeJson(const Json& json) {
  modeljson::JsonObjectReader reader(json);
  WWANStatus status;
  std::optional<std::string> technology;
  reader.optional("interfaceName", status.interfaceName);
  reader.optional("connected", status.connected);
  reader.optional("networkTechnology", technology);
  if (!reader.ok()) return std::nullopt;
  if (technology) {
    status.networkTechnology = reporting::networkTechnologyTypeFromRawValue(*technology);
    if (!status.networkTechnology) return std::nullopt;  // a text that names no technology
  }
  return status;
}

Json NetworkInterfaceStatus::encodeJson() const {
  Json object = Json::object();
  if (bytesIn) object["bytesIn"] = *bytesIn;
  if (bytesOut) object["bytesOut"] = *bytesOut;
  if (connected) object["connected"] = *connected;
  if (ipAddresses) object["ipAddresses"] = *ipAddresses;
  if (mtu) object["mtu"] = *mtu;
  putText(object, "name", name);
  return object;
}

std::optional<NetworkInterfaceStatus> NetworkInterfaceStatus::decodeJson(const Json& json) {
  modeljson::JsonObjectReader reader(json);
  NetworkInterfaceStatus status;
  reader.optional("bytesIn", status.bytesIn);
  reader.optional("bytesOut", status.bytesOut);
  reader.optional("connected", status.connected);
  reader.optional("mtu", status.mtu);
  reader.optional("name", status.name);
  if (!reader.ok() || !readTextList(reader, "ipAddresses", status.ipAddresses)) return std::nullopt;
  return status;
}

// --- the result --------------------------------------------------------------------------

void NetworkInterfaceTestResult::evaluateStatus() {
  using Status = DiagnosticTestResultStatus;
  const bool hasDefault = activeAdapter && (hasDefaultRoute(ipv4RouteTableEntries, *activeAdapter) ||
                                            hasDefaultRoute(ipv6RouteTableEntries, *activeAdapter));
  bool usableIPv4 = false;
  if (hasDefault && networkInterfaces) {
    size_t found = 0, linkLocal = 0;
    for (const NetworkInterfaceStatus& nic : *networkInterfaces) {
      if (nic.name != activeAdapter || !nic.ipAddresses) continue;
      for (const std::string& address : *nic.ipAddresses) {
        if (!matchesIPv4AddressPattern(address)) continue;
        ++found;
        linkLocal += address.starts_with("169.254");
      }
    }
    usableIPv4 = found > 0 && linkLocal < found;
  }
  const bool wifiDown = wifiStatus && !wifiStatus->connected.value_or(false);
  const bool slowCellularUp = wwanStatus && wwanStatus->connected.value_or(false) && wwanStatus->networkTechnology &&
                              isSecondGenerationCellular(*wwanStatus->networkTechnology);
  if (!hasDefault) {
    status = Status::Fail;
    setSummaryCode("LOCAL_NO_CONNECTED_IFACES");
  } else if (!usableIPv4) {
    status = Status::Fail;
    setSummaryCode("LOCAL_NO_IP_IFACES");
  } else if (wifiDown && slowCellularUp) {
    status = Status::Warn;
    setSummaryCode("WWAN_2G");
  } else {
    status = Status::Pass;
    setSummaryCode("LOCAL_ONE_INTERFACE");
  }
  details = interfaceSummary() + interfaceList() + routeTable();
}

std::string NetworkInterfaceTestResult::interfaceSummary() const {
  std::string text;
  if (activeAdapter) {
    const bool v4 = hasDefaultRoute(ipv4RouteTableEntries, *activeAdapter);
    const bool v6 = hasDefaultRoute(ipv6RouteTableEntries, *activeAdapter);
    if (v4 && v6) {
      text += createHTMLParagraph(Localizations::DualStackInterfaces());
    } else if (v4) {
      text += createHTMLParagraph(Localizations::IPV4OnlyStack());
    } else if (v6) {
      text += createHTMLParagraph(Localizations::IPV6OnlyStack());
    }
  }
  if (wifiStatus) {
    std::vector<std::string> rows = statusRows(wifiStatus->interfaceName, wifiStatus->connected, activeAdapter);
    if (wifiStatus->ssid) {
      rows.push_back(createHTMLKeyValueRowData(Localizations::SSID(), escapeHtml(*wifiStatus->ssid)));
    }
    if (wifiStatus->bssid) {
      rows.push_back(createHTMLKeyValueRowData(Localizations::BSSID(), escapeHtml(*wifiStatus->bssid)));
    }
    text += createHTML(DetailsHTMLTag::Heading, Localizations::WifiStatusLabel()) + createHTMLTable(rows);
  }
  if (wwanStatus) {
    std::vector<std::string> rows = statusRows(wwanStatus->interfaceName, wwanStatus->connected, activeAdapter);
    if (const auto& technology = wwanStatus->networkTechnology) {
      const std::string shown = *technology == NetworkTechnologyType::NoService
                                    ? Localizations::NoService()
                                    : std::string(reporting::rawValue(*technology));
      rows.push_back(createHTMLKeyValueRowData(Localizations::NetworkTechnology(), shown));
    }
    text += createHTML(DetailsHTMLTag::Heading, Localizations::WWANStatusLabel()) + createHTMLTable(rows);
  }
  if (ethernetStatus) {
    const std::vector<std::string> rows =
        statusRows(ethernetStatus->interfaceName, ethernetStatus->connected, activeAdapter);
    text += createHTML(DetailsHTMLTag::Heading, Localizations::EthernetStatusLabel()) + createHTMLTable(rows);
  }
  return text;
}

std::string NetworkInterfaceTestResult::interfaceList() const {
  std::string text = createHTML(DetailsHTMLTag::Heading, Localizations::NicStatusDetailsInterfaceListLabel());
  if (!networkInterfaces) return text;
  std::vector<std::string> rows;
  std::string header;
  for (const std::string& title : {Localizations::Interface(), Localizations::AddressesLabel(), Localizations::MTU(),
                                   Localizations::BytesReceived(), Localizations::BytesSent(),
                                   Localizations::InterfaceStateLabel()}) {
    header += createHTML(DetailsHTMLTag::TableHeading, title);
  }
  rows.push_back(header);
  for (const NetworkInterfaceStatus& nic : *networkInterfaces) {
    if (!nic.ipAddresses && nic.mtu == 0 && nic.bytesIn == 0u && nic.bytesOut == 0u) continue;
    std::string addresses;
    if (nic.ipAddresses) {
      for (const std::string& address : *nic.ipAddresses) {
        if (!addresses.empty()) addresses += htmlTag(DetailsHTMLTag::Break, false);
        addresses += escapeHtml(address);
      }
    }
    std::string row = createHTML(DetailsHTMLTag::TableData, nic.name ? escapeHtml(*nic.name) : "");
    row += createHTML(DetailsHTMLTag::TableData, addresses);
    row += createHTML(DetailsHTMLTag::TableData, countCell(nic.mtu));
    row += createHTML(DetailsHTMLTag::TableData, countCell(nic.bytesIn));
    row += createHTML(DetailsHTMLTag::TableData, countCell(nic.bytesOut));
    // Up, down, or not known (an adapter listed without the system's list).
    const std::string state = !nic.connected     ? std::string()
                              : *nic.connected   ? Localizations::InterfaceStateUp()
                                                 : Localizations::InterfaceStateDown();
    row += createHTML(DetailsHTMLTag::TableData, state);
    rows.push_back(row);
  }
  return text + createHTMLTable(rows) + createHTMLParagraph("");
}

std::string NetworkInterfaceTestResult::routeTable() const {
  std::string header;
  for (const std::string& title : {Localizations::Destination(), Localizations::Gateway(), Localizations::Flags(),
                                   Localizations::Interface()}) {
    header += createHTML(DetailsHTMLTag::TableHeading, title);
  }
  std::string text;
  auto table = [&](const std::optional<RouteEntries>& entries, const std::string& heading) {
    if (!entries) return;
    std::vector<std::string> rows = {header};
    for (std::string& row : routeTableRowsForEntries(*entries)) rows.push_back(std::move(row));
    text += createHTML(DetailsHTMLTag::Heading, heading) + createHTMLTable(rows) + createHTMLParagraph("");
  };
  table(ipv4RouteTableEntries, Localizations::NicStatusDetailsRouteTableLabel());
  table(ipv6RouteTableEntries, Localizations::NicStatusDetailsIpv6RouteTableLabel());
  return text;
}

std::vector<std::string> NetworkInterfaceTestResult::routeTableRowsForEntries(const RouteEntries& entries) const {
  std::vector<std::string> rows;
  for (const auto& entry : entries) {
    if (!entry) continue;
    char flags[24];
    std::snprintf(flags, sizeof flags, "0x%llx", static_cast<unsigned long long>(entry->flags()));
    std::string row = createHTML(DetailsHTMLTag::TableData, escapeHtml(entry->destinationAddress()));
    row += createHTML(DetailsHTMLTag::TableData, escapeHtml(entry->gateway()));
    row += createHTML(DetailsHTMLTag::TableData, std::string(flags) + " (" + entry->flagsString() + ")");
    row += createHTML(DetailsHTMLTag::TableData, escapeHtml(entry->interfaceName()));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace krv::diagnostics
