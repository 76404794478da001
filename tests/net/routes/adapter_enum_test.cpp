#include "net/routes/adapter_enum.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "net/routes/adapter_events.h"
#include "platform/netif/interface_facts.h"
#include "base/ip/address_text.h"
#include "tests/base/ip/net_values.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_interface_facts.h"
#include "tests/fixtures/fake_os_route_source.h"

namespace {

using krv::platform::kInterfaceRunning;
using krv::platform::kInterfaceUp;
using krv::platform::QueryFailure;
using krv::testing::FakeInterfaceFacts;
using krv::testing::FakeOsRouteSource;
using krv::testing::v4;
using krv::testing::v6;

constexpr uint32_t kUpRunning = kInterfaceUp | kInterfaceRunning;

std::u16string text(const char16_t* units) { return units; }

std::string addressText(const tagSIL_NETADDRESS_GENERIC& a) { return silNetToText(&a, 0).text; }

class AdapterEnumTest : public ::testing::Test {
 protected:
  void TearDown() override {
    tunnelInterfaceIndex.store(0);
    adapterSetTunnelInfo(TunnelDnsInfo{});
  }

  const AdapterRecord* find(const std::vector<AdapterRecord>& records, uint32_t index) {
    for (const auto& r : records) {
      if (r.ifIndex == index) return &r;
    }
    ADD_FAILURE() << "no record for index " << index;
    return nullptr;
  }

  FakeInterfaceFacts facts_;
  krv::testing::ScopedInterfaceFacts factsScope_{&facts_};
  FakeOsRouteSource routes_;
  krv::testing::ScopedOsRouteSource routesScope_{&routes_};
};

TEST_F(AdapterEnumTest, LinkDataSpeedMtuAndContiguousRecords) {
  facts_.addLink("en0", 4, kUpRunning, 1400, 1'000'000'000);
  krv::platform::InterfaceEntry noData;
  noData.name = "en1";
  noData.kind = krv::platform::InterfaceEntryKind::kLink;  // link entry without its link data
  facts_.add(noData);
  krv::platform::InterfaceEntry noName;
  noName.kind = krv::platform::InterfaceEntryKind::kLink;
  noName.link = krv::platform::InterfaceLinkData{1500, 0};
  facts_.add(noName);
  facts_.addLink("en2", 6, kUpRunning, 0, 0);  // MTU and speed unknown
  facts_.mtu["en2"] = 9000;
  facts_.addLink("en3", 7, kUpRunning, 0, 0);
  facts_.mtuFailure["en3"] = QueryFailure{QueryFailure::kRequest, EIO};

  krv::testing::EventCapture events;
  const auto records = adapterEnumerate();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].ifIndex, 4u);
  EXPECT_EQ(records[0].linkMtu, 1400u);
  EXPECT_EQ(records[0].linkSpeedTx, 1'000'000'000u);
  EXPECT_EQ(records[0].linkSpeedRx, 1'000'000'000u);
  EXPECT_EQ(text(records[0].interfaceName), u"en0");
  EXPECT_EQ(records[1].ifIndex, 6u);
  EXPECT_EQ(records[1].linkMtu, 9000u);
  EXPECT_EQ(records[1].linkSpeedTx, 10'000'000u);
  EXPECT_EQ(records[1].linkSpeedRx, 10'000'000u);
  EXPECT_EQ(records[2].linkMtu, 1500u);
  EXPECT_TRUE(events.reported(krv::adapters::EV_ZAN_SIL_IFACE_MTU_FAIL, EIO)) << events.dump();

  facts_.mtuFailure["en3"] = QueryFailure{QueryFailure::kSocket, EMFILE};
  events.clear();
  adapterEnumerate();
  EXPECT_TRUE(events.reported(krv::adapters::EV_ZAN_SIL_IFACE_ALLOC_SOCKET_FAIL, EMFILE)) << events.dump();

  facts_.listFailure = kStatusFail;
  EXPECT_TRUE(adapterEnumerate().empty());
}

TEST_F(AdapterEnumTest, KindsFlagsAndNames) {
  facts_.addLink("utun3", 10, kUpRunning);
  facts_.addLink("utun4", 11, kUpRunning);
  facts_.addLink("ipsec0", 12, kUpRunning);
  facts_.addLink("lo0", 1, kUpRunning);
  facts_.addLink("pdp_ip0", 13, kInterfaceUp);  // cellular, up but not running
  facts_.addLink("en5", 14, kInterfaceUp);      // wired, up but not running
  facts_.addLink("en0", 15, kUpRunning);
  facts_.addLink("awdl0", 16, kUpRunning);
  facts_.functionalType["lo0"] = 1;
  facts_.functionalType["pdp_ip0"] = 5;
  facts_.functionalType["en0"] = 3;
  facts_.functionalType["awdl0"] = 4;
  for (const char* n : {"utun3", "utun4", "ipsec0", "lo0", "pdp_ip0", "en5", "en0", "awdl0"}) {
    facts_.addIpv4(n, {10, 0, 0, 1}, 24);
  }
  tunnelInterfaceIndex.store(10);

  const auto records = adapterEnumerate();
  ASSERT_EQ(records.size(), 8u);
  const AdapterRecord* vnic = find(records, 10);
  EXPECT_EQ(vnic->flags, ADAPTER_FLAG_VNIC | ADAPTER_FLAG_UTUN);
  EXPECT_EQ(vnic->hardwareAddressLength, 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vnic->hardwareAddress), 6), "KRVNIC");
  EXPECT_EQ(text(vnic->interfaceName), u"Strandway Virtual Network Adapter (KRVNIC)");
  EXPECT_EQ(find(records, 11)->flags, ADAPTER_FLAG_UTUN);
  EXPECT_EQ(text(find(records, 11)->interfaceName), u"utun4");
  EXPECT_EQ(find(records, 11)->hardwareAddressLength, 0);
  EXPECT_EQ(find(records, 12)->flags, 0u);
  EXPECT_EQ(find(records, 1)->flags, ADAPTER_FLAG_LOOPBACK);
  EXPECT_EQ(find(records, 13)->flags, ADAPTER_FLAG_CELLULAR);
  EXPECT_EQ(find(records, 13)->linkConnected, 1);
  EXPECT_EQ(find(records, 14)->linkConnected, 0);
  EXPECT_EQ(find(records, 15)->flags, ADAPTER_FLAG_WIFI);
  // Peer-to-peer Wi-Fi is listed, not connected, without its addresses.
  EXPECT_EQ(find(records, 16)->linkConnected, 0);
  EXPECT_EQ(find(records, 16)->addressCount, 0u);
  // "utun" and "ipsec" names are not asked for their functional type.
  EXPECT_EQ(facts_.functionalTypeQueries(), 5);

  tunnelInterfaceIndex.store(0);
  for (const auto& r : adapterEnumerate()) EXPECT_FALSE(r.flags & ADAPTER_FLAG_VNIC) << r.ifIndex;
}

TEST_F(AdapterEnumTest, AddressesAndPrefixes) {
  facts_.addLink("en0", 4, kUpRunning);
  facts_.addLink("en1", 5, kUpRunning);
  facts_.addIpv4("en0", {192, 0, 2, 5}, 24);
  facts_.addIpv6("en0", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 64);
  facts_.addIpv4("en1", {198, 51, 100, 1}, 24);  // another interface's address
  facts_.addIpv4("en0", {10, 0, 0, 5}, -1);      // no netmask: asked
  facts_.netmask["en0"] = {255, 255, 0, 0};
  facts_.addIpv6("en0", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, -1);  // no netmask: full length
  for (int i = 0; i < 40; ++i) facts_.addIpv4("en1", {10, 1, 0, static_cast<uint8_t>(i)}, 16);
  facts_.addLink("en2", 6, kUpRunning);  // running without addresses
  facts_.dns[6] = {"192.0.2.53"};

  const auto records = adapterEnumerate();
  const AdapterRecord* en0 = find(records, 4);
  ASSERT_EQ(en0->addressCount, 4u);
  EXPECT_EQ(addressText(en0->addresses[0].address), "192.0.2.5/24");
  EXPECT_EQ(addressText(en0->addresses[1].address), "2001:db8::5/64");
  EXPECT_EQ(addressText(en0->addresses[2].address), "10.0.0.5/16");
  EXPECT_EQ(addressText(en0->addresses[3].address), "fe80::5");
  EXPECT_EQ(en0->linkConnected, 1);
  const AdapterRecord* en1 = find(records, 5);
  EXPECT_EQ(en1->addressCount, 32u);  // the first 32 in list order
  EXPECT_EQ(addressText(en1->addresses[0].address), "198.51.100.1/24");
  EXPECT_EQ(addressText(en1->addresses[31].address), "10.1.0.30/16");
  const AdapterRecord* en2 = find(records, 6);
  EXPECT_EQ(en2->linkConnected, 0);
  EXPECT_EQ(en2->dnsServerCount, 0u);

  // The netmask query failing leaves the full length.
  facts_.netmask.erase("en0");
  EXPECT_EQ(addressText(find(adapterEnumerate(), 4)->addresses[2].address), "10.0.0.5");
}

TEST_F(AdapterEnumTest, GatewayFromTheFirstIpv4RouteThroughAGatewayOnTheInterface) {
  facts_.addLink("en0", 4, kUpRunning);
  facts_.addIpv4("en0", {192, 0, 2, 5}, 24);
  facts_.addLink("en1", 5, kUpRunning);
  facts_.addIpv6("en1", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 64);
  routes_.table = {
      {v4("192.0.2.0", 24), tagSIL_NETADDRESS_GENERIC{}, 0x1, 4, "en0"},         // no gateway
      {v4("0.0.0.0", 0), v4("192.0.2.1"), 0x3, 4, "en0"},                       // the one
      {v4("10.0.0.0", 8), v4("192.0.2.254"), 0x3, 4, "en0"},                    // later: ignored
      {v6("::", 0), v6("fe80::1", 128, 0, 5), 0x3, 5, "en1"},                   // IPv6: never stored
  };
  const auto records = adapterEnumerate();
  const AdapterRecord* en0 = find(records, 4);
  ASSERT_EQ(en0->gatewayCount, 1u);
  EXPECT_EQ(silFamily(en0->gateways[0]), kSilFamilyIpv4);
  EXPECT_EQ(en0->gateways[0].m_address.ipv4.addr_b[3], 1);
  EXPECT_EQ(en0->gateways[0].m_address.ipv4.pad, 0);
  EXPECT_EQ(find(records, 5)->gatewayCount, 0u);
}

TEST_F(AdapterEnumTest, DnsServersOfInterfacesAndOfTheTunnel) {
  facts_.addLink("en0", 4, kUpRunning);
  facts_.addIpv4("en0", {192, 0, 2, 5}, 24);
  facts_.dns[4] = {"192.0.2.53", "not an address", "2001:db8::53"};
  facts_.addLink("en1", 5, kUpRunning);
  facts_.addIpv4("en1", {198, 51, 100, 5}, 24);
  for (int i = 0; i < 40; ++i) facts_.dns[5].push_back("10.0.0." + std::to_string(i));
  facts_.addLink("utun2", 9, kUpRunning);
  facts_.addIpv4("utun2", {100, 64, 0, 2}, 32);
  tunnelInterfaceIndex.store(9);
  TunnelDnsInfo info{};
  info.dnsServerCount = 2;
  info.dnsServers[0].m_address.ipv4.addr_family = kSilFamilyIpv4;
  info.dnsServers[0].m_address.ipv4.addr_b[0] = 100;
  info.dnsServers[1].m_address.ipv4.addr_family = kSilFamilyIpv4;
  info.dnsServers[1].m_address.ipv4.addr_b[0] = 101;
  info.dnsSuffix = "corp.test lab.test";
  adapterSetTunnelInfo(info);

  auto records = adapterEnumerate();
  const AdapterRecord* en0 = find(records, 4);
  ASSERT_EQ(en0->dnsServerCount, 3u);
  EXPECT_EQ(silFamily(en0->dnsServers[0]), kSilFamilyIpv4);
  EXPECT_EQ(silFamily(en0->dnsServers[1]), kSilFamilyNone);  // not an address: an empty entry
  EXPECT_EQ(silFamily(en0->dnsServers[2]), kSilFamilyIpv6);
  EXPECT_EQ(find(records, 5)->dnsServerCount, 32u);  // capped at what the record holds
  const AdapterRecord* vnic = find(records, 9);
  ASSERT_EQ(vnic->dnsServerCount, 2u);
  EXPECT_EQ(vnic->dnsServers[1].m_address.ipv4.addr_b[0], 101);
  EXPECT_EQ(text(vnic->dnsSuffix), u"corp.test lab.test");
  EXPECT_EQ(text(en0->dnsSuffix), u"");

  info.dnsSuffix.clear();
  adapterSetTunnelInfo(info);
  EXPECT_EQ(text(find(adapterEnumerate(), 9)->dnsSuffix), u"");
}

TEST_F(AdapterEnumTest, BufferForm) {
  facts_.addLink("en0", 4, kUpRunning);
  facts_.addLink("en1", 5, kUpRunning);
  const uint32_t exact = 2 * sizeof(AdapterRecord) + 8;
  uint32_t needed = 0;
  std::vector<uint8_t> buffer(exact, 0xEE);
  EXPECT_EQ(adapterEnumerateInto(buffer.data(), exact - 1, &needed), kStatusMoreData);
  EXPECT_EQ(needed, exact);
  EXPECT_EQ(adapterEnumerateInto(nullptr, exact, &needed), kStatusInvalidArg);
  ASSERT_EQ(adapterEnumerateInto(buffer.data(), exact, &needed), kStatusSuccess);
  const auto* table = reinterpret_cast<const AdapterTable*>(buffer.data());
  EXPECT_EQ(table->count, 2u);
  EXPECT_EQ(table->reserved, 0u);
  EXPECT_EQ(table->records[1].ifIndex, 5u);
}

TEST_F(AdapterEnumTest, InterfaceQueries) {
  facts_.addLink("en0", 4, kUpRunning);
  facts_.addLink("utun7", 8, kUpRunning);
  facts_.mtu["en0"] = 1492;
  uint32_t mtu = 0;
  EXPECT_EQ(adapterGetInterfaceMtu(4, &mtu), kStatusSuccess);
  EXPECT_EQ(mtu, 1492u);
  EXPECT_EQ(adapterGetInterfaceMtu(4, nullptr), kStatusInvalidArg);

  krv::testing::EventCapture events;
  EXPECT_EQ(adapterGetInterfaceMtu(99, &mtu), kStatusFail);
  EXPECT_TRUE(events.reported(krv::adapters::EV_ZAN_SIL_IFACE_MAP_IDX_TO_NAME_FAIL, ENXIO)) << events.dump();
  facts_.mtuFailure["en0"] = QueryFailure{QueryFailure::kSocket, EMFILE};
  EXPECT_EQ(adapterQueryLinkMtu(4), 0u);
  EXPECT_TRUE(events.reported(krv::adapters::EV_ZAN_SIL_IFACE_OPEN_SOCKET_FAIL, EMFILE, 4u)) << events.dump();
  facts_.mtuFailure["en0"] = QueryFailure{QueryFailure::kRequest, EIO};
  EXPECT_EQ(adapterQueryLinkMtu(4), 0u);
  EXPECT_TRUE(events.reported(krv::adapters::EV_ZAN_SIL_IFACE_MTU_FOR_IFACE_FAIL, EIO, 4u)) << events.dump();

  facts_.functionalTypeFailure["en9"] = QueryFailure{QueryFailure::kRequest, ENODEV};
  EXPECT_EQ(adapterQueryFunctionalType("en9"), 0u);
  EXPECT_TRUE(events.reported(krv::adapters::EV_SIL_FUNCTIONAL_IFACE_ERROR, "en9", ENODEV)) << events.dump();

  EXPECT_TRUE(isUtunInterface(8));
  EXPECT_FALSE(isUtunInterface(4));
  EXPECT_FALSE(isUtunInterface(77));  // no name
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::adapters::kAdapterEvents));
}

}  // namespace
