// NetworkInterfaceTestResult: the result of the local-networking-status
// test: a snapshot of the device's networking (every interface with its
// addresses, MTU and byte counters, the active adapter, the Wi-Fi, WWAN and
// Ethernet status, the IPv4 and IPv6 routing tables), whether it gives a
// usable local network, and its HTML rendering: an interface summary, the
// detailed interface list and the route tables.
//
// Also the four status records the snapshot holds, each with its JSON form
// (present properties only; every key optional; a wrongly typed key fails).
// A status record without `connected` counts as not connected.
//
// Interface names, SSID, BSSID, addresses and route texts reach the details
// escaped for HTML. The result adds no JSON keys: the snapshot never travels,
// only the status, summary and details derived from it.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/model/diagnostic_test_result.h"
#include "reporting/model/network_technology_type.h"
#include "reporting/routes/krv_route_entry.h"

namespace krv::diagnostics {

class EthernetStatus {
 public:
  std::optional<std::string> interfaceName;  // "interfaceName"
  std::optional<bool> connected;             // "connected": the interface has an address

  nlohmann::json encodeJson() const;
  static std::optional<EthernetStatus> decodeJson(const nlohmann::json& json);
};

class WiFiStatus {
 public:
  std::optional<std::string> interfaceName;  // "interfaceName"
  std::optional<std::string> ssid;           // "ssid"
  std::optional<std::string> bssid;          // "bssid"
  std::optional<bool> connected;             // "connected"

  nlohmann::json encodeJson() const;
  static std::optional<WiFiStatus> decodeJson(const nlohmann::json& json);
};

class WWANStatus {
 public:
  std::optional<std::string> interfaceName;                            // "interfaceName"
  std::optional<bool> connected;                                       // "connected"
  std::optional<reporting::NetworkTechnologyType> networkTechnology;  // "networkTechnology", its text

  nlohmann::json encodeJson() const;
  static std::optional<WWANStatus> decodeJson(const nlohmann::json& json);
};

class NetworkInterfaceStatus {
 public:
  std::optional<uint32_t> bytesIn;                       // "bytesIn"
  std::optional<uint32_t> bytesOut;                      // "bytesOut"
  std::optional<bool> connected;                         // "connected": up and running; absent when not known
  std::optional<std::vector<std::string>> ipAddresses;  // "ipAddresses": IPv4 then IPv6 addresses
  std::optional<int32_t> mtu;                            // "mtu"
  std::optional<std::string> name;                       // "name"

  nlohmann::json encodeJson() const;
  static std::optional<NetworkInterfaceStatus> decodeJson(const nlohmann::json& json);
};

class NetworkInterfaceTestResult : public DiagnosticTestResult {
 public:
  using RouteEntries = std::vector<std::shared_ptr<reporting::KRVRouteEntry>>;

  // The destination text that marks a default route.
  static constexpr std::string_view DEFAULT_GATEWAY_STRING = "default";

  explicit NetworkInterfaceTestResult(const DiagnosticTestParameters& parameters)
      : DiagnosticTestResult(parameters) {}
  explicit NetworkInterfaceTestResult(DecodingTag tag) : DiagnosticTestResult(tag) {}

  std::optional<std::vector<NetworkInterfaceStatus>> networkInterfaces;
  std::optional<RouteEntries> ipv4RouteTableEntries;
  std::optional<RouteEntries> ipv6RouteTableEntries;
  std::optional<uint32_t> activeAdapterIndex;
  std::optional<std::string> activeAdapter;  // name of the active adapter
  std::optional<WiFiStatus> wifiStatus;
  std::optional<WWANStatus> wwanStatus;
  std::optional<EthernetStatus> ethernetStatus;

  // No active adapter with a default route: "LOCAL_NO_CONNECTED_IFACES";
  // no usable IPv4 address on it: "LOCAL_NO_IP_IFACES"; Wi-Fi down and
  // second-generation cellular up: "WWAN_2G" (Warn); else a pass. Then the
  // details: interfaceSummary, interfaceList, routeTable.
  void evaluateStatus() override;

  std::string interfaceSummary() const;
  std::string interfaceList() const;
  std::string routeTable() const;
  // One row of four cells per entry: destination, gateway, "0x<flags>
  // (<letters>)", interface.
  std::vector<std::string> routeTableRowsForEntries(const RouteEntries& entries) const;
};

}  // namespace krv::diagnostics
