// The interface test over scripted adapter, counter and route sources: which
// Wi-Fi and wired adapter it records, the interface list with its counters,
// the active adapter, the route tables, and a cancel before execute.
#include <gtest/gtest.h>

#include "diagnostics/checks/interface/network_interface_test.h"

namespace krv::diagnostics {
namespace {

using reporting::KRVAdapterByteCounts;
using reporting::KRVAdapterInfo;
using reporting::KRVRouteEntries;
using reporting::KRVRouteEntry;

KRVAdapterInfo adapter(uint32_t index, int64_t type, std::string name, std::vector<std::string> v4,
                       std::vector<std::string> v6 = {}) {
  KRVAdapterInfo a;
  a.interfaceIndex = index;
  a.adapterType = type;
  a.name = std::move(name);
  a.ipv4Addresses = std::move(v4);
  a.ipv6Addresses = std::move(v6);
  a.mtu = 1500;
  if (type == 2) {
    a.ssid = "corp-" + a.name;
    a.bssid = "02:00:00:00:00:0" + std::to_string(index);
  }
  return a;
}

KRVAdapterByteCounts counts(uint32_t index, uint32_t recv, uint32_t sent) {
  KRVAdapterByteCounts c(index);
  c.recv = recv;
  c.sent = sent;
  return c;
}

class InterfaceTestTest : public ::testing::Test {
 protected:
  std::shared_ptr<NetworkInterfaceTestResult> run(std::optional<uint32_t> active, bool cancelFirst = false) {
    DiagnosticTestParameters parameters;
    parameters.type = DiagnosticTestType::localNetworkingStatus;
    NetworkInterfaceTest::Sources sources{[this] { return adapters; }, [this] { return byteCounts; },
                                          [this] { return v4; }, [this] { return v6; }, [this] { return system; }};
    NetworkInterfaceTest test(parameters, active, sources);
    if (cancelFirst) test.cancel();
    test.execute(std::nullopt);
    return std::static_pointer_cast<NetworkInterfaceTestResult>(test.getResult());
  }

  std::vector<KRVAdapterInfo> adapters;
  std::vector<KRVAdapterByteCounts> byteCounts;
  std::optional<KRVRouteEntries> v4;
  std::optional<KRVRouteEntries> v6;
  std::optional<std::vector<SystemInterface>> system;  // the interface list cannot be read
};

TEST_F(InterfaceTestTest, ASecondWifiWithAnAddressReplacesAFirstWithout) {
  adapters = {adapter(3, 2, "wlan0", {}), adapter(4, 2, "wlan1", {"10.0.0.4"}), adapter(5, 2, "wlan2", {"10.0.0.5"})};
  auto r = run(std::nullopt);
  ASSERT_TRUE(r->wifiStatus);
  EXPECT_EQ(r->wifiStatus->interfaceName, "wlan1");
  EXPECT_EQ(r->wifiStatus->connected, true);
  EXPECT_EQ(r->wifiStatus->ssid, "corp-wlan1");
  EXPECT_FALSE(r->ethernetStatus);
  // The first with an address stays; a lone one without an address is still recorded.
  adapters = {adapter(3, 2, "wlan0", {}, {"fe80::3"}), adapter(4, 2, "wlan1", {})};
  r = run(std::nullopt);
  EXPECT_EQ(r->wifiStatus->interfaceName, "wlan0");
  adapters = {adapter(3, 2, "wlan0", {})};
  r = run(std::nullopt);
  EXPECT_EQ(r->wifiStatus->interfaceName, "wlan0");
  EXPECT_EQ(r->wifiStatus->connected, false);
}

TEST_F(InterfaceTestTest, RecordsEveryInterfaceWithTheLastCountersOfItsIndex) {
  adapters = {adapter(2, 1, "eth0", {}), adapter(7, 1, "eth1", {"192.0.2.7"}, {"2001:db8::7"}),
              adapter(9, 0, "utun0", {"10.8.0.2"})};
  byteCounts = {counts(7, 100, 200), counts(3, 1, 1), counts(7, 0, 0), counts(9, 5, 6)};
  v4 = KRVRouteEntries{std::make_shared<KRVRouteEntry>("default", "192.0.2.1", 0x3, "eth1")};
  const auto r = run(7);
  EXPECT_EQ(r->activeAdapterIndex, 7u);
  EXPECT_EQ(r->activeAdapter, "eth1");
  ASSERT_TRUE(r->ethernetStatus);
  EXPECT_EQ(r->ethernetStatus->interfaceName, "eth1");
  EXPECT_FALSE(r->wifiStatus);
  EXPECT_FALSE(r->wwanStatus);
  ASSERT_TRUE(r->networkInterfaces);
  ASSERT_EQ(r->networkInterfaces->size(), 3u);
  const NetworkInterfaceStatus& eth0 = (*r->networkInterfaces)[0];
  EXPECT_FALSE(eth0.bytesIn);
  EXPECT_FALSE(eth0.bytesOut);
  const NetworkInterfaceStatus& eth1 = (*r->networkInterfaces)[1];
  EXPECT_EQ(eth1.ipAddresses, (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));
  EXPECT_EQ(eth1.bytesIn, 0u);  // the last record of index 7
  EXPECT_EQ(eth1.bytesOut, 0u);
  EXPECT_FALSE(eth1.connected);
  EXPECT_EQ(eth1.mtu, 1500);
  EXPECT_EQ((*r->networkInterfaces)[2].name, "utun0");  // another type: listed only
  EXPECT_EQ((*r->networkInterfaces)[2].bytesIn, 5u);
  ASSERT_TRUE(r->ipv4RouteTableEntries);
  EXPECT_EQ(r->ipv4RouteTableEntries->size(), 1u);
  EXPECT_FALSE(r->ipv6RouteTableEntries);
  EXPECT_NE(r->status, DiagnosticTestResultStatus::Unknown);
}

// With the system's interface list every interface is listed in its order,
// the loopback and the tunnel's own included, each with its state, its
// addresses and MTU from the list and its counters by index; the adapters
// still give the Wi-Fi and wired status.
TEST_F(InterfaceTestTest, EveryInterfaceOfTheSystemWithItsState) {
  adapters = {adapter(7, 1, "eth1", {"192.0.2.7"})};
  byteCounts = {counts(1, 10, 10), counts(7, 100, 200), counts(9, 5, 6)};
  system = std::vector<SystemInterface>{
      {"lo", 1, true, {"127.0.0.1"}, {"::1"}, 65536},
      {"eth1", 7, true, {"192.0.2.7"}, {"fe80::7"}, 1500},
      {"eth2", 8, false, {}, {}, 1500},
      {"utun0", 9, true, {"10.77.0.5"}, {}, 1400},
  };
  const auto r = run(7);
  ASSERT_TRUE(r->networkInterfaces);
  ASSERT_EQ(r->networkInterfaces->size(), 4u);
  const std::vector<NetworkInterfaceStatus>& list = *r->networkInterfaces;
  EXPECT_EQ(list[0].name, "lo");
  EXPECT_EQ(list[0].ipAddresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(list[0].connected, true);
  EXPECT_EQ(list[0].bytesIn, 10u);
  EXPECT_EQ(list[1].name, "eth1");
  EXPECT_EQ(list[1].bytesOut, 200u);
  EXPECT_EQ(list[2].name, "eth2");
  EXPECT_EQ(list[2].connected, false);
  EXPECT_FALSE(list[2].bytesIn);
  EXPECT_EQ(list[3].name, "utun0");
  EXPECT_EQ(list[3].mtu, 1400);
  EXPECT_EQ(list[3].connected, true);
  ASSERT_TRUE(r->ethernetStatus);
  EXPECT_EQ(r->ethernetStatus->interfaceName, "eth1");
  EXPECT_EQ(r->activeAdapter, "eth1");
  EXPECT_NE(r->details->find("<tr><td>eth2</td><td></td><td>1500</td><td></td><td></td><td>Down</td></tr>"),
            std::string::npos)
      << *r->details;
  EXPECT_NE(r->details->find("<tr><td>utun0</td><td>10.77.0.5</td><td>1400</td><td>5</td><td>6</td><td>Up</td></tr>"),
            std::string::npos)
      << *r->details;
}

TEST_F(InterfaceTestTest, NoActiveIndexAndACancelBeforeExecuteLeaveTheirFieldsAbsent) {
  adapters = {adapter(7, 1, "eth1", {"192.0.2.7"})};
  auto r = run(std::nullopt);
  EXPECT_FALSE(r->activeAdapterIndex);
  EXPECT_FALSE(r->activeAdapter);
  r = run(7, true);
  EXPECT_FALSE(r->activeAdapterIndex);
  EXPECT_FALSE(r->networkInterfaces);
  EXPECT_FALSE(r->ethernetStatus);
}

}  // namespace
}  // namespace krv::diagnostics
