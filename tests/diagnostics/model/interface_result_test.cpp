// The network-interface result: its decision table, the interface summary,
// list and route tables, and the JSON of the four status records.
#include "diagnostics/model/network_interface_test_result.h"

#include <gtest/gtest.h>

#include "tests/diagnostics/model/model_test_support.h"

namespace krv::diagnostics {
namespace {

using modeltest::jsonOf;
using reporting::KRVRouteEntry;
using reporting::NetworkTechnologyType;
using Status = DiagnosticTestResultStatus;
using Entries = NetworkInterfaceTestResult::RouteEntries;

std::shared_ptr<KRVRouteEntry> route(const char* destination, const char* gateway, uint64_t flags,
                                     const char* interfaceName) {
  return std::make_shared<KRVRouteEntry>(destination, gateway, flags, interfaceName);
}

NetworkInterfaceStatus nicOf(const char* name, std::vector<std::string> addresses) {
  NetworkInterfaceStatus nic;
  nic.name = name;
  nic.ipAddresses = std::move(addresses);
  return nic;
}

WiFiStatus wifiOf(bool connected) {
  WiFiStatus wifi;
  wifi.interfaceName = "en0";
  wifi.connected = connected;
  return wifi;
}

WWANStatus wwanOf(bool connected, NetworkTechnologyType technology) {
  WWANStatus wwan;
  wwan.interfaceName = "pdp_ip0";
  wwan.connected = connected;
  wwan.networkTechnology = technology;
  return wwan;
}

TEST(NetworkInterfaceTestResultTest, DecisionTable) {
  modeltest::FixtureBundle bundle;
  const Entries v4Default = {route("default", "192.168.1.1", 3, "en0")};
  const Entries v6Default = {route("default", "fe80::1%en0", 3, "en0")};
  const Entries otherDefault = {route("default", "192.168.9.1", 3, "en1")};
  const struct {
    const char* what;
    std::optional<std::string> activeAdapter;
    std::optional<Entries> v4;
    std::optional<Entries> v6;
    std::vector<std::string> addresses;  // of en0
    std::optional<WiFiStatus> wifi;
    std::optional<WWANStatus> wwan;
    Status status;
    const char* code;
  } cases[] = {
      {"no adapter", std::nullopt, v4Default, v6Default, {"192.168.1.10"}, {}, {}, Status::Fail,
       "LOCAL_NO_CONNECTED_IFACES"},
      {"no default route of the adapter", "en0", otherDefault, std::nullopt, {"192.168.1.10"}, {}, {}, Status::Fail,
       "LOCAL_NO_CONNECTED_IFACES"},
      {"no route tables", "en0", std::nullopt, std::nullopt, {"192.168.1.10"}, {}, {}, Status::Fail,
       "LOCAL_NO_CONNECTED_IFACES"},
      {"IPv6-only with a link-local IPv4", "en0", otherDefault, v6Default, {"169.254.3.4", "2001:db8::5"}, {}, {},
       Status::Fail, "LOCAL_NO_IP_IFACES"},
      {"private address with a prefix", "en0", v4Default, std::nullopt, {"192.168.1.10/24"}, {}, {}, Status::Pass,
       "LOCAL_ONE_INTERFACE"},
      {"999.x counts as IPv4", "en0", v4Default, std::nullopt, {"999.1.1.1"}, {}, {}, Status::Pass,
       "LOCAL_ONE_INTERFACE"},
      {"prefix 33 is no IPv4 address", "en0", v4Default, std::nullopt, {"192.168.1.10/33"}, {}, {}, Status::Fail,
       "LOCAL_NO_IP_IFACES"},
      {"prefix 05 is no IPv4 address", "en0", v4Default, std::nullopt, {"192.168.1.10/05"}, {}, {}, Status::Fail,
       "LOCAL_NO_IP_IFACES"},
      {"four-digit group", "en0", v4Default, std::nullopt, {"1922.168.1.10"}, {}, {}, Status::Fail,
       "LOCAL_NO_IP_IFACES"},
      {"link-local beside a usable one", "en0", v4Default, std::nullopt, {"169.254.3.4", "10.0.0.2/8"}, {}, {},
       Status::Pass, "LOCAL_ONE_INTERFACE"},
      {"Wi-Fi down, EDGE up", "en0", v4Default, std::nullopt, {"10.0.0.2"}, wifiOf(false),
       wwanOf(true, NetworkTechnologyType::EDGE), Status::Warn, "WWAN_2G"},
      {"Wi-Fi down, GPRS up", "en0", v4Default, std::nullopt, {"10.0.0.2"}, wifiOf(false),
       wwanOf(true, NetworkTechnologyType::GPRS), Status::Warn, "WWAN_2G"},
      {"Wi-Fi down, 1xRTT up", "en0", v4Default, std::nullopt, {"10.0.0.2"}, wifiOf(false),
       wwanOf(true, NetworkTechnologyType::CDMA_1XRTT), Status::Warn, "WWAN_2G"},
      {"Wi-Fi down, LTE up", "en0", v4Default, std::nullopt, {"10.0.0.2"}, wifiOf(false),
       wwanOf(true, NetworkTechnologyType::LTE), Status::Pass, "LOCAL_ONE_INTERFACE"},
      {"no Wi-Fi, EDGE up", "en0", v4Default, std::nullopt, {"10.0.0.2"}, std::nullopt,
       wwanOf(true, NetworkTechnologyType::EDGE), Status::Pass, "LOCAL_ONE_INTERFACE"},
      {"Wi-Fi up, EDGE up", "en0", v4Default, std::nullopt, {"10.0.0.2"}, wifiOf(true),
       wwanOf(true, NetworkTechnologyType::EDGE), Status::Pass, "LOCAL_ONE_INTERFACE"},
      {"Wi-Fi down, EDGE down", "en0", v4Default, std::nullopt, {"10.0.0.2"}, wifiOf(false),
       wwanOf(false, NetworkTechnologyType::EDGE), Status::Pass, "LOCAL_ONE_INTERFACE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkInterfaceTestResult result(modeltest::parametersOf(DiagnosticTestType::localNetworkingStatus));
    result.activeAdapter = c.activeAdapter;
    result.ipv4RouteTableEntries = c.v4;
    result.ipv6RouteTableEntries = c.v6;
    // The same addresses on another interface never count for en0.
    result.networkInterfaces = {nicOf("en1", {"10.1.1.1"}), nicOf("en0", c.addresses)};
    result.wifiStatus = c.wifi;
    result.wwanStatus = c.wwan;
    result.executionError = "not considered";
    result.evaluateStatus();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.summaryCode(), c.code);
  }
}

TEST(NetworkInterfaceTestResultTest, StackParagraph) {
  modeltest::FixtureBundle bundle;
  const Entries v4 = {route("default", "192.168.1.1", 3, "en0")};
  const Entries v6 = {route("default", "fe80::1%en0", 3, "en0")};
  const Entries none = {route("10.0.0", "link#4", 1, "en0")};
  NetworkInterfaceTestResult result(modeltest::parametersOf(DiagnosticTestType::localNetworkingStatus));
  result.activeAdapter = "en0";
  const struct {
    Entries v4;
    Entries v6;
    const char* summary;
  } cases[] = {
      {v4, v6, "<p>Dual Stack IPv4/IPv6</p>"},
      {v4, none, "<p>IPv4 Only Environment</p>"},
      {none, v6, "<p>IPv6 Only Environment</p>"},
      {none, none, ""},
  };
  for (const auto& c : cases) {
    result.ipv4RouteTableEntries = c.v4;
    result.ipv6RouteTableEntries = c.v6;
    EXPECT_EQ(result.interfaceSummary(), c.summary);
  }
}

TEST(NetworkInterfaceTestResultTest, GoldenTables) {
  modeltest::FixtureBundle bundle;
  NetworkInterfaceTestResult result(modeltest::parametersOf(DiagnosticTestType::localNetworkingStatus));
  result.activeAdapter = "en0";
  result.wifiStatus = wifiOf(true);
  result.wifiStatus->ssid = "Cafe";
  result.wifiStatus->bssid = "00:11:22:33:44:55";
  result.wwanStatus = wwanOf(false, NetworkTechnologyType::NoService);
  result.ethernetStatus = EthernetStatus{"en5", true};
  NetworkInterfaceStatus en0 = nicOf("en0", {"192.168.1.10/24", "fe80::1"});
  en0.mtu = 1500;
  en0.bytesIn = 1000;
  en0.bytesOut = 0;
  en0.connected = true;
  NetworkInterfaceStatus down = nicOf("en7", {});  // a link that is down shows its state
  down.mtu = 1500;
  down.connected = false;
  NetworkInterfaceStatus idle;  // no addresses, every counter 0: not listed
  idle.name = "lo0";
  idle.mtu = 0;
  idle.bytesIn = 0;
  idle.bytesOut = 0;
  NetworkInterfaceStatus unknownCounters;  // no addresses, counters absent: listed with empty cells
  unknownCounters.name = "gif0";
  result.networkInterfaces = {en0, down, idle, unknownCounters};
  result.ipv4RouteTableEntries = Entries{route("default", "192.168.1.1", 0x3, "en0"),
                                         route("192.168.1", "link#4", 0x200000, "en0")};
  result.evaluateStatus();
  EXPECT_EQ(result.status, Status::Pass);
  EXPECT_EQ(result.details,
            "<p>IPv4 Only Environment</p>"
            "<h3>Wifi Status</h3><table><tr><td>Interface Name</td><td>en0</td></tr>"
            "<tr><td>Connected</td><td>YES</td></tr><tr><td>Active Interface</td><td>YES</td></tr>"
            "<tr><td>SSID</td><td>Cafe</td></tr><tr><td>BSSID</td><td>00:11:22:33:44:55</td></tr></table>"
            "<h3>WWAN Status</h3><table><tr><td>Interface Name</td><td>pdp_ip0</td></tr>"
            "<tr><td>Connected</td><td>NO</td></tr><tr><td>Current Technology Type</td><td>No Service</td></tr>"
            "</table>"
            "<h3>Ethernet Status</h3><table><tr><td>Interface Name</td><td>en5</td></tr>"
            "<tr><td>Connected</td><td>YES</td></tr><tr><td>Active Interface</td><td>NO</td></tr></table>"
            "<h3>Detailed Interface List</h3><table><tr><th>Interface</th><th>Addresses</th><th>MTU</th>"
            "<th>Bytes Received</th><th>Bytes Sent</th><th>State</th></tr>"
            "<tr><td>en0</td><td>192.168.1.10/24<br>fe80::1</td><td>1500</td><td>1000</td><td></td><td>Up</td></tr>"
            "<tr><td>en7</td><td></td><td>1500</td><td></td><td></td><td>Down</td></tr>"
            "<tr><td>gif0</td><td></td><td></td><td></td><td></td><td></td></tr></table><p></p>"
            "<h3>IPv4 Route Table</h3><table><tr><th>Destination</th><th>Gateway</th><th>Flags</th>"
            "<th>Interface</th></tr><tr><td>default</td><td>192.168.1.1</td><td>0x3 (UG)</td><td>en0</td></tr>"
            "<tr><td>192.168.1</td><td>link#4</td><td>0x200000 ()</td><td>en0</td></tr></table><p></p>");

  // Without route tables the details end after the interface list; a
  // connected WWAN with a technology shows its text.
  result.ipv4RouteTableEntries.reset();
  result.wwanStatus = wwanOf(true, NetworkTechnologyType::LTE);
  result.evaluateStatus();
  EXPECT_TRUE(result.details->ends_with("<td></td></tr></table><p></p>"));
  EXPECT_NE(result.details->find("<td>Current Technology Type</td><td>LTE</td>"), std::string::npos);
  EXPECT_EQ(result.routeTable(), "");

  NetworkInterfaceTestResult empty(modeltest::parametersOf(DiagnosticTestType::localNetworkingStatus));
  EXPECT_EQ(empty.interfaceList(), "<h3>Detailed Interface List</h3>");
  EXPECT_TRUE(empty.routeTableRowsForEntries({}).empty());
}

TEST(NetworkInterfaceTestResultTest, StatusRecordJson) {
  NetworkInterfaceStatus nic = nicOf("en0", {"10.0.0.2", "fe80::1"});
  nic.bytesIn = 4294967295u;
  nic.mtu = 1500;
  EXPECT_EQ(nic.encodeJson(), jsonOf(R"({"name":"en0","ipAddresses":["10.0.0.2","fe80::1"],"bytesIn":4294967295,
      "mtu":1500})"));
  EXPECT_EQ(NetworkInterfaceStatus::decodeJson(nic.encodeJson())->encodeJson(), nic.encodeJson());
  EXPECT_EQ(NetworkInterfaceStatus().encodeJson(), jsonOf("{}"));
  for (const char* bad : {R"({"bytesIn":4294967296})", R"({"bytesOut":-1})", R"({"mtu":2147483648})",
                          R"({"ipAddresses":"10.0.0.2"})", R"({"ipAddresses":[1]})", R"({"connected":0})"}) {
    EXPECT_FALSE(NetworkInterfaceStatus::decodeJson(jsonOf(bad))) << bad;
  }

  const WWANStatus wwan = wwanOf(true, NetworkTechnologyType::NR);
  EXPECT_EQ(wwan.encodeJson(), jsonOf(R"({"interfaceName":"pdp_ip0","connected":true,"networkTechnology":"NR SA"})"));
  EXPECT_EQ(WWANStatus::decodeJson(wwan.encodeJson())->networkTechnology, NetworkTechnologyType::NR);
  EXPECT_FALSE(WWANStatus::decodeJson(jsonOf(R"({"networkTechnology":"nr sa"})")));

  WiFiStatus wifi = wifiOf(false);
  wifi.ssid = "Home";
  EXPECT_EQ(WiFiStatus::decodeJson(jsonOf(R"({"interfaceName":"en0","ssid":"Home","connected":false,"x":1})"))
                ->encodeJson(),
            wifi.encodeJson());
  EXPECT_FALSE(WiFiStatus::decodeJson(jsonOf(R"({"ssid":5})")));
  EXPECT_EQ(EthernetStatus::decodeJson(jsonOf("{}"))->encodeJson(), jsonOf("{}"));
  EXPECT_FALSE(EthernetStatus::decodeJson(jsonOf("[]")));
}

TEST(NetworkInterfaceTestResultTest, DecodedResultHasNoSnapshot) {
  NetworkInterfaceTestResult result(modeltest::parametersOf(DiagnosticTestType::localNetworkingStatus));
  result.activeAdapter = "en0";
  result.networkInterfaces = {nicOf("en0", {"10.0.0.2"})};
  const auto decoded = DiagnosticTestResult::decodeAs<NetworkInterfaceTestResult>(result.encodeJson());
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->activeAdapter || decoded->networkInterfaces || decoded->ipv4RouteTableEntries ||
               decoded->ipv6RouteTableEntries || decoded->activeAdapterIndex || decoded->wifiStatus ||
               decoded->wwanStatus || decoded->ethernetStatus);
  EXPECT_EQ(decoded->encodeJson(), result.encodeJson());
}

}  // namespace
}  // namespace krv::diagnostics
