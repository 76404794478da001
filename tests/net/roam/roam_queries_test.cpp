#include "net/roam/roam_queries.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "net/roam/roam_events.h"
#include "platform/netif/interface_facts.h"
#include "base/ip/address_text.h"
#include "services/hvx/hvx_services.h"
#include "tests/net/roam/roam_records.h"
#include "tests/net/roam/roam_table_fixture.h"
#include "tests/net/routes/addresses.h"
#include "tests/fixtures/event_capture.h"

namespace {

using krv::testing::ip;
using krv::testing::ipv6Bytes;
using krv::testing::PolicyImageBuilder;
using krv::testing::roamRecord;
using krv::testing::RoamTableTest;
using namespace krv::roam;

// --- field accessors ----------------------------------------------------------------

struct StringResult {
  Status status;
  uint32_t needed;
  std::u16string text;  // what the buffer holds up to its first NUL, "<untouched>" when nothing was written
};

StringResult getString(const RoamInterface* r, uint32_t selector, uint32_t capacity) {
  std::vector<char16_t> buffer(capacity + 1, u'#');
  StringResult out{};
  out.status = roamInterfaceGetString(r, selector, capacity ? buffer.data() : nullptr, capacity, &out.needed);
  if (capacity == 0 || buffer[0] == u'#') {
    out.text = u"<untouched>";
  } else {
    out.text = std::u16string(buffer.data());
  }
  return out;
}

TEST(RoamAccessorsTest, Strings) {
  RoamInterface r = roamRecord(4, u"en0");
  std::u16string(u"corp.example").copy(r.adapter.dnsSuffix, kAdapterNameUnits - 1);
  RoamInterface unnamed = roamRecord(5, u"");
  RoamInterface wifi = roamRecord(3, u"wlan0", ADAPTER_FLAG_WIFI);
  std::u16string(u"Corp").copy(wifi.ssid, 4);
  wifi.ssidLength = 4;

  struct Case {
    const char* what;
    const RoamInterface* record;
    uint32_t selector;
    uint32_t capacity;
    Status status;
    uint32_t needed;
    std::u16string text;
  };
  const Case cases[] = {
      {"display name", &r, kRoamStringDisplayName, 16, kStatusSuccess, 4, u"en0"},
      {"display name exactly fitting", &r, kRoamStringDisplayName, 4, kStatusSuccess, 4, u"en0"},
      {"display name too long", &r, kRoamStringDisplayName, 3, kStatusMoreData, 4, u""},
      {"empty name, room for the NUL", &unnamed, kRoamStringDisplayName, 1, kStatusSuccess, 1, u""},
      {"empty name, no room at all", &unnamed, kRoamStringDisplayName, 0, kStatusMoreData, 1, u"<untouched>"},
      {"second name (empty)", &r, kRoamStringSecondName, 4, kStatusSuccess, 1, u""},
      {"DNS suffix", &r, kRoamStringDnsSuffix, 64, kStatusSuccess, 13, u"corp.example"},
      {"SSID", &wifi, kRoamStringSsid, 5, kStatusSuccess, 5, u"Corp"},
      {"SSID too long", &wifi, kRoamStringSsid, 4, kStatusMoreData, 5, u""},
      {"no SSID", &r, kRoamStringSsid, 4, kStatusSuccess, 0, u""},
      {"no SSID, no room", &r, kRoamStringSsid, 0, kStatusSuccess, 0, u"<untouched>"},
      {"another selector", &r, 9, 4, kStatusInvalidArg, 0, u""},
      {"no record", nullptr, kRoamStringDisplayName, 4, kStatusInvalidArg, 0, u"<untouched>"},
  };
  for (const Case& c : cases) {
    const StringResult got = getString(c.record, c.selector, c.capacity);
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.needed, c.needed) << c.what;
    EXPECT_EQ(got.text, c.text) << c.what;
  }
}

TEST(RoamAccessorsTest, SpeedBssidFlagsAndMediaType) {
  RoamInterface r = roamRecord(3, u"wlan0", ADAPTER_FLAG_WIFI, 300ull << 20);
  r.adapter.linkSpeedTx = 1;
  const uint8_t bssid[6] = {0xa, 0xb, 0xc, 0xd, 0xe, 0xf};
  std::memcpy(r.bssid, bssid, 6);
  r.bssidLength = 6;
  r.securityEnabled = 1;
  r.adapter.reservedFlag = 7;

  uint64_t speed = 9;
  EXPECT_EQ(roamInterfaceGetLinkSpeed(&r, kRoamLinkSpeedRx, &speed), kStatusSuccess);
  EXPECT_EQ(speed, 300ull << 20);
  EXPECT_EQ(roamInterfaceGetLinkSpeed(&r, 2, &speed), kStatusInvalidArg);
  EXPECT_EQ(speed, 0u);
  speed = 9;
  EXPECT_EQ(roamInterfaceGetLinkSpeed(nullptr, kRoamLinkSpeedRx, &speed), kStatusInvalidArg);
  EXPECT_EQ(speed, 0u);

  uint8_t out[6] = {};
  uint32_t length = 0;
  EXPECT_EQ(roamInterfaceGetBssid(&r, kRoamBssid, out, 6, &length), kStatusSuccess);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(std::memcmp(out, bssid, 6), 0);
  EXPECT_EQ(roamInterfaceGetBssid(&r, kRoamBssid, out, 5, &length), kStatusMoreData);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(roamInterfaceGetBssid(&r, 2, out, 6, &length), kStatusInvalidArg);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(roamInterfaceGetBssid(nullptr, kRoamBssid, out, 6, &length), kStatusInvalidArg);

  const std::pair<uint32_t, uint8_t> flags[] = {{kRoamFlagReserved, 1}, {kRoamFlagVnic, 0}, {kRoamFlagSecurityEnabled, 1}};
  for (const auto& [selector, expected] : flags) {
    uint8_t flag = 9;
    EXPECT_EQ(roamInterfaceGetFlag(&r, selector, &flag), kStatusSuccess) << selector;
    EXPECT_EQ(flag, expected) << selector;
  }
  RoamInterface vnic = roamRecord(9, u"utun3", ADAPTER_FLAG_VNIC | ADAPTER_FLAG_UTUN);
  uint8_t flag = 9;
  EXPECT_EQ(roamInterfaceGetFlag(&vnic, kRoamFlagVnic, &flag), kStatusSuccess);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(roamInterfaceGetFlag(&r, 4, &flag), kStatusInvalidArg);
  EXPECT_EQ(flag, 0);
  flag = 9;
  EXPECT_EQ(roamInterfaceGetFlag(nullptr, kRoamFlagVnic, &flag), kStatusInvalidArg);
  EXPECT_EQ(flag, 0);

  const std::pair<uint32_t, uint32_t> media[] = {{0, kMediaTypeWired},
                                                 {ADAPTER_FLAG_WIFI, kMediaTypeWifi},
                                                 {ADAPTER_FLAG_CELLULAR, kMediaTypeCellular},
                                                 {ADAPTER_FLAG_CELLULAR | ADAPTER_FLAG_WIFI, kMediaTypeCellular}};
  for (const auto& [adapterFlags, expected] : media) {
    RoamInterface m = roamRecord(1, u"x", adapterFlags);
    uint32_t type = 9;
    EXPECT_EQ(roamInterfaceGetMediaType(&m, kRoamMediaType, &type), kStatusSuccess);
    EXPECT_EQ(type, expected) << adapterFlags;
  }
  uint32_t type = 9;
  EXPECT_EQ(roamInterfaceGetMediaType(&r, 2, &type), kStatusInvalidArg);
  EXPECT_EQ(type, 0u);
}

struct StatusWithRoam {
  uint32_t other = 5;
  uint32_t RoamEnabled = 0;
};

TEST(RoamAccessorsTest, ReportEnabledMarksTheStatus) {
  StatusWithRoam status;
  roamReportEnabled(&status);
  EXPECT_EQ(status.RoamEnabled, 1u);
  EXPECT_EQ(status.other, 5u);
  roamReportEnabled<StatusWithRoam>(nullptr);
}

// --- over the table --------------------------------------------------------------------

class RoamQueriesTest : public RoamTableTest {
 protected:
  static SilSockAddress sock(const char* text, uint16_t port = 0, uint32_t scope = 0) {
    const SilAddress a = ip(text, scope);
    SilSockAddress s{};
    std::memcpy(&s, &a, sizeof a);
    silSetPort(&s, port);
    return s;
  }

  static std::vector<std::string> texts(RoamDnsServerList& list) {
    std::vector<std::string> out;
    for (LinkedObject<SilAddress>* e = list.peek(nullptr); e; e = list.peek(e)) {
      const tagSIL_NETADDRESS_GENERIC n = silNetFromAddress(&e->m_object);
      out.push_back(silNetToText(&n, 0).text);
    }
    return out;
  }
};

TEST_F(RoamQueriesTest, LocalNetworkDestinations) {
  addWired("en0", 4, {192, 168, 1, 5});
  facts_.addIpv6("en0", ipv6Bytes("fe80::5"), 64);
  facts_.addLink("en1", 5, kUpRunning, 1500, 1'000'000'000);
  facts_.addIpv4("en1", {10, 0, 0, 5}, 8);
  policy_.addImage(PolicyImageBuilder().rule(0).action(kPolicyActionLocalPrint, kPolicyParamBoolean, 1).build());
  policy_.matcher = [](const PolicyBlob*, const PolicyRule*, const TriggerContext* c) {
    return c->interfaces->records[c->currentInterface].adapter.ifIndex == 4;
  };

  uint8_t mark = 9;
  const SilSockAddress local = sock("192.168.1.5");
  EXPECT_FALSE(roamIsLocalNetworkDestination(&local, nullptr, 0, &mark));  // no table
  EXPECT_EQ(mark, 9);
  ASSERT_EQ(roamStart(), kStatusSuccess);

  struct Case {
    const char* what;
    std::optional<SilSockAddress> local;
    std::optional<SilSockAddress> destination;
    uint32_t ifIndex;
    bool expected;
  };
  const Case cases[] = {
      {"inside the subnet from its address", sock("192.168.1.5"), sock("192.168.1.77", 80), 0, true},
      {"inside the subnet from any address", sock("0.0.0.0"), sock("192.168.1.77"), 0, true},
      {"without local networking", sock("0.0.0.0"), sock("10.0.0.77"), 0, false},
      {"from another local address", sock("192.168.1.6"), sock("192.168.1.77"), 0, false},
      {"mDNS outside every subnet", sock("192.168.1.5"), sock("224.0.0.251", 5353), 0, true},
      {"LLMNR outside every subnet", sock("192.168.1.5"), sock("8.8.8.8", 5355), 0, true},
      {"DNS outside every subnet", sock("192.168.1.5"), sock("8.8.8.8", 53), 0, false},
      {"broadcast from the interface's address", sock("192.168.1.5"), sock("255.255.255.255"), 0, true},
      {"broadcast from an address not on it", sock("10.0.0.5"), sock("255.255.255.255"), 0, false},
      {"broadcast from any address", sock("0.0.0.0"), sock("255.255.255.255"), 0, false},
      {"zero destination from the interface's address", sock("192.168.1.5"), sock("0.0.0.0"), 0, true},
      {"no local address", std::nullopt, sock("192.168.1.9"), 0, true},
      {"nothing given", std::nullopt, std::nullopt, 0, true},
      {"only the interface without local networking", std::nullopt, sock("192.168.1.9"), 5, false},
      {"only the interface with it", std::nullopt, sock("192.168.1.9"), 4, true},
      {"IPv6 link-local", sock("::"), sock("fe80::9", 0, 4), 0, true},
      {"IPv6 outside", sock("::"), sock("2001:db8::9"), 0, false},
  };
  for (const Case& c : cases) {
    mark = 9;
    const bool got = roamIsLocalNetworkDestination(c.local ? &*c.local : nullptr,
                                                   c.destination ? &*c.destination : nullptr, c.ifIndex, &mark);
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_EQ(mark, c.expected ? 9 : 0) << c.what;  // nothing here carries the reserved flag
  }
  EXPECT_TRUE(roamIsLocalNetworkDestination(nullptr, nullptr, 0, nullptr));
}

void appendTo(void* context, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char line[512];
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  *static_cast<std::string*>(context) += line;
}

TEST_F(RoamQueriesTest, InterfaceDump) {
  std::string text;
  roamDumpInterfaces(appendTo, &text);
  EXPECT_EQ(text, "");  // no table: nothing

  addWired("en0", 4, {192, 0, 2, 5});
  facts_.addIpv6("en0", ipv6Bytes("fe80::5"), 64);
  facts_.dns[4] = {"192.0.2.53", "2001:db8::53"};
  OsRoute route{};
  route.destination = silNetIpv4Prefix(0, 0);
  route.gateway = silNetIpv4Prefix(htonl(0xC0000201), 32);
  route.flags = kOsRouteFlagGateway;
  route.ifIndex = 4;
  routes_.table = {route};
  facts_.addLink("wlan0", 3, kUpRunning, 1500, 54'000'000);
  facts_.functionalType["wlan0"] = krv::platform::kFunctionalTypeWifi;
  facts_.addIpv4("wlan0", {10, 1, 1, 5}, 24);
  wifi_.set("wlan0", "Café", "0a:0b:0c:0d:0e:0f", 300, true);
  facts_.addLink("utun3", 9, kUpRunning, 1400, 0);
  facts_.addIpv4("utun3", {100, 64, 0, 2}, 32);
  tunnelInterfaceIndex.store(9);
  TunnelDnsInfo tunnel{};
  tunnel.dnsServers[0] = ip("100.64.0.53");
  tunnel.dnsServerCount = 1;
  tunnel.dnsSuffix = "corp.example.com";
  adapterSetTunnelInfo(tunnel);
  facts_.addLink("en7", 7, 0, 1500, 0);
  policy_.addImage(PolicyImageBuilder()
                       .rule(0)
                       .action(kPolicyActionInterfaceBias, kPolicyParamEnum, 40)
                       .action(kPolicyActionLocalPrint, kPolicyParamBoolean, 1)
                       .build());
  policy_.matcher = [](const PolicyBlob*, const PolicyRule*, const TriggerContext* c) {
    return c->interfaces->records[c->currentInterface].adapter.ifIndex == 3;
  };
  ASSERT_EQ(roamStart(), kStatusSuccess);
  const uint32_t overrides[] = {1, 4, kHvxStateLivePath};
  roamSetHvxStateOverrides(reinterpret_cast<const HvxStateOverrideList*>(overrides));

  roamDumpInterfaces(appendTo, &text);
  adapterSetTunnelInfo(TunnelDnsInfo{});
  const std::string expected =
      "Interface Name: en0\n"
      "  IF Index: 4\n"
      "  Rank: 1\n"
      "  Roam Disable: 0\n"
      "  Is VNIC: 0\n"
      "  Link State: 0\n"
      "  HVX State: 3\n"
      "  Interface Selection Bias: 50\n"
      "  Local Networking: 0\n"
      "  Hide: 0\n"
      "  Wifi Adapter: 0\n"
      "  Link MTU: 1500\n"
      "  Link Speed Tx: 1000000000\n"
      "  Link Speed Rx: 1000000000\n"
      "  Link Connected: 1\n"
      "  Flags: 0\n"
      "  SSID:   \n"
      "  BSSID: \n"
      "  SecurityEnabled: 0\n"
      "  Address List: \n"
      "    Address: 192.0.2.5/24\n"
      "    Address: fe80::5/64\n"
      "  Gateway List: \n"
      "    Gateway: 192.0.2.1\n"
      "  DNS Server List: \n"
      "    Address: 192.0.2.53\n"
      "    Address: 2001:db8::53\n"
      "  DNS Suffix: (empty)\n"
      "\n"
      "Interface Name: wlan0\n"
      "  IF Index: 3\n"
      "  Rank: 2\n"
      "  Roam Disable: 0\n"
      "  Is VNIC: 0\n"
      "  Link State: 0\n"
      "  HVX State: 0\n"
      "  Interface Selection Bias: 40\n"
      "  Local Networking: 1\n"
      "  Hide: 0\n"
      "  Wifi Adapter: 1\n"
      "  Link MTU: 1500\n"
      "  Link Speed Tx: 314572800\n"
      "  Link Speed Rx: 314572800\n"
      "  Link Connected: 1\n"
      "  Flags: 32\n"
      "  SSID:   Café\n"
      "  BSSID: a:b:c:d:e:f \n"
      "  SecurityEnabled: 1\n"
      "  Address List: \n"
      "    Address: 10.1.1.5/24\n"
      "  Gateway List: (empty)\n"
      "  DNS Server List: (empty)\n"
      "  DNS Suffix: (empty)\n"
      "\n"
      "Interface Name: Strandway Virtual Network Adapter (KRVNIC)\n"
      "  IF Index: 9\n"
      "  Rank: 0\n"
      "  Roam Disable: 0\n"
      "  Is VNIC: 1\n"
      "  Link State: 0\n"
      "  HVX State: 0\n"
      "  Interface Selection Bias: 50\n"
      "  Local Networking: 0\n"
      "  Hide: 0\n"
      "  Wifi Adapter: 0\n"
      "  Link MTU: 1400\n"
      "  Link Speed Tx: 10000000\n"
      "  Link Speed Rx: 10000000\n"
      "  Link Connected: 1\n"
      "  Flags: 5\n"
      "  SSID:   \n"
      "  BSSID: \n"
      "  SecurityEnabled: 0\n"
      "  Address List: \n"
      "    Address: 100.64.0.2\n"
      "  Gateway List: (empty)\n"
      "  DNS Server List: \n"
      "    Address: 100.64.0.53\n"
      "  DNS Suffix: corp.example.com\n"
      "\n"
      "Interface Name: en7\n"
      "  IF Index: 7\n"
      "  Rank: 0\n"
      "  Roam Disable: 0\n"
      "  Is VNIC: 0\n"
      "  Link State: 2\n"
      "  HVX State: 0\n"
      "  Interface Selection Bias: 50\n"
      "  Local Networking: 0\n"
      "  Hide: 0\n"
      "  Wifi Adapter: 0\n"
      "  Link MTU: 1500\n"
      "  Link Speed Tx: 10000000\n"
      "  Link Speed Rx: 10000000\n"
      "  Link Connected: 0\n"
      "  Flags: 0\n"
      "  SSID:   \n"
      "  BSSID: \n"
      "  SecurityEnabled: 0\n"
      "  Address List: (empty)\n"
      "  Gateway List: (empty)\n"
      "  DNS Server List: (empty)\n"
      "  DNS Suffix: (empty)\n"
      "\n";
  EXPECT_EQ(text, expected);
}

TEST_F(RoamQueriesTest, DnsServersOfTheBestInterface) {
  RoamDnsServerList v4list;
  RoamDnsServerList v6list;
  krv::testing::EventCapture events;
  EXPECT_EQ(roamCollectDnsServers(&v4list, kSilFamilyIpv4, false), kStatusNoMemory);  // no table
  EXPECT_EQ(roamCollectDnsServerSets(&v4list, &v6list), kStatusNoMemory);
  EXPECT_TRUE(events.reported(EV_NO_BEST_POP_INTERFACE, "IPv4"));
  EXPECT_TRUE(events.reported(EV_NO_BEST_POP_INTERFACE, "IPv6"));

  addWired("en0", 4, {192, 0, 2, 5});
  facts_.dns[4] = {"192.0.2.53", "2001:db8::53"};
  addWired("en1", 5, {10, 0, 0, 5}, 10'000'000);
  facts_.dns[5] = {"10.0.0.53"};
  ASSERT_EQ(roamStart(), kStatusSuccess);

  events.clear();
  EXPECT_EQ(roamCollectDnsServers(&v4list, kSilFamilyIpv4, true), kStatusNotFound);  // nothing live
  EXPECT_EQ(v4list.count(), 0);
  EXPECT_TRUE(events.reported(EV_GET_POP_INFORMATION_FROM_QOR));
  EXPECT_EQ(roamCollectDnsServers(&v4list, kSilFamilyIpv4, false), kStatusSuccess);
  EXPECT_EQ(texts(v4list), (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));  // both families
  EXPECT_TRUE(events.reported(EV_BEST_POP_INTERFACE_DNS_SERVER, 4u, ip("2001:db8::53"))) << events.dump();
  EXPECT_EQ(roamCollectDnsServers(&v4list, kSilFamilyIpv4, false), kStatusSuccess);
  EXPECT_EQ(v4list.count(), 2);  // each address once

  // en1 has a live path: with liveOnly it is the one for IPv4, none for IPv6.
  const uint32_t overrides[] = {1, 5, kHvxStateLivePath};
  roamSetHvxStateOverrides(reinterpret_cast<const HvxStateOverrideList*>(overrides));
  RoamDnsServerList a4;
  RoamDnsServerList a6;
  events.clear();
  EXPECT_EQ(roamCollectDnsServerSets(&a4, &a6), kStatusSuccess);
  EXPECT_EQ(texts(a4), (std::vector<std::string>{"10.0.0.53"}));
  EXPECT_EQ(texts(a6), (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
  EXPECT_EQ(events.count(EV_NO_BEST_POP_INTERFACE), 0u);

  facts_.dns[4] = {"192.0.2.53"};
  roamRequestRefresh();
  RoamDnsServerList b4;
  RoamDnsServerList b6;
  events.clear();
  EXPECT_EQ(roamCollectDnsServerSets(&b4, &b6), kStatusNotFound);
  EXPECT_TRUE(events.reported(EV_NO_BEST_POP_INTERFACE, "IPv6"));
  EXPECT_FALSE(events.reported(EV_NO_BEST_POP_INTERFACE, "IPv4"));
}

}  // namespace
