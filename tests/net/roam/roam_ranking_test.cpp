#include "net/roam/roam_ranking.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "net/roam/roam_events.h"
#include "net/routes/route_lookup.h"
#include "base/ip/address_text.h"
#include "services/hvx/hvx_services.h"
#include "tests/net/roam/roam_records.h"
#include "tests/net/routes/addresses.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_os_route_source.h"

namespace {

using krv::testing::RoamBlock;
using krv::testing::roamRecord;
using krv::testing::v4;
using krv::testing::v6;
using krv::testing::withAddress;
using krv::testing::withDnsServer;
using krv::testing::withGateway;
using Net = tagSIL_NETADDRESS_GENERIC;
using namespace krv::roam;

std::string text(const Net& a) { return silNetToText(&a, 0).text; }

std::vector<std::string> texts(const std::vector<Net>& list) {
  std::vector<std::string> out;
  for (const Net& a : list) out.push_back(text(a));
  return out;
}

int sign(int v) { return (v > 0) - (v < 0); }

Net withFlow(Net n, uint32_t flow) {
  n.ipv6.address.flow_info = htonl(flow);
  return n;
}

// --- address order -------------------------------------------------------------

TEST(RoamAddressOrderTest, FamilyAddressScopePortFlowPrefix) {
  struct Case {
    const char* what;
    Net a;
    Net b;
    int expected;  // sign
  };
  const Case cases[] = {
      {"IPv4 before IPv6", v4("255.255.255.255"), v6("::"), -1},
      {"IPv4 by address as a number", v4("10.0.0.2"), v4("9.255.255.255"), 1},
      {"IPv4 by port", v4("10.0.0.1", 32, 80), v4("10.0.0.1", 32, 443), -1},
      {"IPv4 shorter prefix first", v4("10.0.0.0", 8), v4("10.0.0.0", 24), -1},
      {"IPv4 equal", v4("10.0.0.1", 24), v4("10.0.0.1", 24), 0},
      {"IPv6 by address bytes", v6("2001:db8::2"), v6("2001:db8::10"), -1},
      {"IPv6 scope before port", v6("fe80::1", 64, 9000, 4), v6("fe80::1", 64, 80, 5), -1},
      {"IPv6 by port", v6("fe80::1", 64, 80, 4), v6("fe80::1", 64, 53, 4), 1},
      {"IPv6 by flow information", withFlow(v6("2001:db8::1"), 2), withFlow(v6("2001:db8::1"), 1), 1},
      {"IPv6 shorter prefix first", v6("2001:db8::", 32), v6("2001:db8::", 64), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(silSockAddressCompare(&c.a, &c.b)), c.expected) << c.what;
    EXPECT_EQ(sign(silSockAddressCompare(&c.b, &c.a)), -c.expected) << c.what;
  }
  const Net some = v4("10.0.0.1");
  EXPECT_EQ(silSockAddressCompare(nullptr, &some), -1);
  EXPECT_EQ(silSockAddressCompare(nullptr, nullptr), -1);
  Net other{};
  other.ipv4.address.addr_family = 18;
  Net other2 = other;
  other2.ipv4.address.addr = 0x01020304;
  EXPECT_EQ(silSockAddressCompare(&other, &other2), 0);  // another family: equal
  EXPECT_EQ(silSockAddressCompare(&some, &other), 2 - 18);
}

TEST(RoamAddressOrderTest, DifferenceIsAMinusBThenBMinusA) {
  RoamInterface a = roamRecord(4, u"en0");
  withAddress(a, v4("10.0.0.5", 24));
  withAddress(a, v6("2001:db8::5", 64));
  withAddress(a, v4("192.168.1.5", 24, 8080));  // the port is not compared
  RoamInterface b = roamRecord(4, u"en0");
  withAddress(b, v4("192.168.1.5", 24));
  withAddress(b, v4("10.0.0.5", 16));  // the same address with another prefix length
  withAddress(b, v6("2001:db8::6", 64));

  EXPECT_EQ(texts(roamAddressListDifference(a, b, AddressListKind::Addresses)),
            (std::vector<std::string>{"10.0.0.5/24", "2001:db8::5/64", "10.0.0.5/16", "2001:db8::6/64"}));
  EXPECT_TRUE(roamAddressListDifference(a, a, AddressListKind::Addresses).empty());

  withGateway(a, v4("10.0.0.1"));
  withDnsServer(a, v4("10.0.0.53"));
  withDnsServer(a, v6("2001:db8::53"));
  withDnsServer(b, v6("2001:db8::53"));
  EXPECT_EQ(texts(roamAddressListDifference(a, b, AddressListKind::Gateways)), (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(texts(roamAddressListDifference(b, a, AddressListKind::DnsServers)), (std::vector<std::string>{"10.0.0.53"}));
  EXPECT_TRUE(roamAddressListDifference(a, b, static_cast<AddressListKind>(7)).empty());
}

// --- ranking -----------------------------------------------------------------------

class RoamRankingTest : public krv::testing::EngineTest {
 protected:
  void TearDown() override {
    routeTableRelease();
    EngineTest::TearDown();
  }

  static OsRoute route(uint32_t ifIndex, const Net& destination, const Net& gateway = Net{}, uint32_t metric = 0) {
    OsRoute r{};
    r.destination = destination;
    r.gateway = gateway;
    r.flags = silFamily(gateway) ? kOsRouteFlagGateway : 0;
    r.ifIndex = ifIndex;
    r.metric = metric;
    return r;
  }

  krv::testing::FakeOsRouteSource routes_;
  krv::testing::ScopedOsRouteSource routesScope_{&routes_};
};

// An interface with one global IPv4 address (and optionally an IPv6 one).
RoamInterface candidate(uint32_t index, uint32_t bias, uint32_t flags, uint64_t speed, bool dual = false,
                        uint32_t hvx = 0) {
  RoamInterface r = roamRecord(index, u"if" + std::u16string(1, static_cast<char16_t>(u'0' + index)), flags, speed);
  withAddress(r, v4(("203.0.113." + std::to_string(index)).c_str(), 24));
  if (dual) withAddress(r, v6(("2001:db8::" + std::to_string(index)).c_str(), 64));
  r.interfaceSelectionBias = bias;
  r.hvxState = hvx;
  return r;
}

TEST_F(RoamRankingTest, OnePassOrdersByBiasMediaSpeedDualStackAndLivePath) {
  constexpr uint32_t kWifi = ADAPTER_FLAG_WIFI;
  constexpr uint32_t kCell = ADAPTER_FLAG_CELLULAR;
  constexpr uint64_t M = 1'000'000;
  struct Case {
    const char* what;
    std::vector<RoamInterface> records;
    std::vector<uint32_t> ranks;
  };
  std::vector<Case> cases = {
      {"lower bias first", {candidate(1, 60, 0, 100 * M), candidate(2, 40, 0, 10 * M)}, {2, 1}},
      {"bias compared as signed numbers", {candidate(1, 50, 0, 100 * M), candidate(2, 0xFFFFFFFF, 0, 1 * M)}, {2, 1}},
      {"Wi-Fi before cellular at system speeds", {candidate(1, 50, kCell, 100 * M), candidate(2, 50, kWifi, 50 * M)}, {2, 1}},
      {"cellular after Wi-Fi whatever the order", {candidate(1, 50, kWifi, 50 * M), candidate(2, 50, kCell, 100 * M)}, {1, 2}},
      {"higher speed first", {candidate(1, 50, 0, 10 * M), candidate(2, 50, 0, 100 * M), candidate(3, 50, 0, 50 * M)}, {3, 1, 2}},
      {"dual stack first at equal speed", {candidate(1, 50, 0, 100 * M), candidate(2, 50, 0, 100 * M, true)}, {2, 1}},
      {"two dual-stack interfaces keep table order",
       {candidate(1, 50, 0, 100 * M, true, 2), candidate(2, 50, 0, 100 * M, true, 3)}, {1, 2}},
      {"live tunnel path first", {candidate(1, 50, 0, 100 * M, false, 2), candidate(2, 50, 0, 100 * M, false, 3)}, {2, 1}},
      {"equal: table order", {candidate(1, 50, 0, 100 * M, false, 3), candidate(2, 50, 0, 100 * M, false, 3)}, {1, 2}},
  };
  // Wi-Fi with its speed replaced by the transmit rate: plain speed decides.
  RoamInterface slowWifi = candidate(2, 50, kWifi, 50ull << 20);
  slowWifi.reportedRxSpeed = 1000 * M;
  cases.push_back({"replaced Wi-Fi speed: the faster one first", {candidate(1, 50, kCell, 100 * M), slowWifi}, {1, 2}});
  RoamInterface fastWifi = candidate(2, 50, kWifi, 300ull << 20);
  fastWifi.reportedRxSpeed = 1000 * M;
  cases.push_back({"replaced Wi-Fi speed, faster Wi-Fi", {candidate(1, 50, kCell, 100 * M), fastWifi}, {2, 1}});

  for (Case& c : cases) {
    RoamBlock block(c.records);
    EXPECT_FALSE(roamRankAdapters(nullptr, false, false, UINT32_MAX));
    roamRankAdapters(block.get(), false, false, UINT32_MAX);
    EXPECT_EQ(block.ranks(), c.ranks) << c.what;
  }
}

TEST_F(RoamRankingTest, IneligibleInterfacesStayUnranked) {
  RoamInterface down = candidate(1, 50, 0, 100);
  down.linkState = kRoamLinkDown;
  RoamInterface linkLocal = roamRecord(2, u"en2");
  withAddress(linkLocal, v4("169.254.3.4", 16));
  withAddress(linkLocal, v6("fe80::4", 64, 0, 2));
  RoamInterface hidden = candidate(3, 50, 0, 100);
  hidden.hide = 1;
  RoamInterface loopback = candidate(4, 50, ADAPTER_FLAG_LOOPBACK, 100);
  RoamInterface tunnel = candidate(5, 50, ADAPTER_FLAG_UTUN, 100);
  RoamInterface excluded = candidate(6, 50, 0x800, 100);
  RoamInterface loopbackAddress = candidate(7, 50, 0, 100);
  withAddress(loopbackAddress, v4("127.0.0.2", 8));
  RoamInterface loopbackV6 = candidate(8, 50, 0, 100);
  withAddress(loopbackV6, v6("::1"));
  RoamInterface noAddress = roamRecord(9, u"en9");
  RoamInterface good = candidate(10, 50, 0, 100);

  RoamBlock block({down, linkLocal, hidden, loopback, tunnel, excluded, loopbackAddress, loopbackV6, noAddress, good});
  EXPECT_TRUE(roamRankAdapters(block.get(), false, false, UINT32_MAX));
  // The link-local interface (faster, dual stack) took rank 1 in the pass and
  // lost it when none of its addresses was usable; the gap stays.
  EXPECT_EQ(block.ranks(), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
}

TEST_F(RoamRankingTest, DefaultRoutesRankFirstWhenPrioritised) {
  // en1 has the lowest bias but no default route.
  routes_.table = {route(2, v4("0.0.0.0", 0), v4("203.0.113.254")), route(1, v4("203.0.113.0", 24)),
                   route(3, v6("::", 0), v6("fe80::1", 128, 0, 3))};
  const std::vector<RoamInterface> records = {candidate(1, 10, 0, 100), candidate(2, 60, 0, 100),
                                              candidate(3, 50, 0, 100)};
  RoamBlock plain(records);
  roamRankAdapters(plain.get(), false, true, UINT32_MAX);
  EXPECT_EQ(plain.ranks(), (std::vector<uint32_t>{1, 3, 2}));

  krv::testing::EventCapture events;
  RoamBlock prioritised(records);
  roamRankAdapters(prioritised.get(), true, true, UINT32_MAX);
  EXPECT_EQ(prioritised.ranks(), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_TRUE(events.reported(EV_ROAM_ROUTE_HDR, "Rank Adapters", 3u)) << events.dump();
  EXPECT_EQ(events.count(EV_ROAM_ROUTE_ENTRY), 3u);
  const SilAddress gateway = silSockAddressWithoutPort(&routes_.table[0].gateway);
  EXPECT_TRUE(events.reported(EV_ROAM_ROUTE_ENTRY, v4("0.0.0.0", 0), 0u, 2u, gateway, 1u, 2u)) << events.dump();

  // Without tracing nothing is written; a failing route copy falls back to one plain pass.
  events.clear();
  RoamBlock quiet(records);
  roamRankAdapters(quiet.get(), true, false, UINT32_MAX);
  EXPECT_EQ(events.count(EV_ROAM_ROUTE_HDR), 0u);
  routeTableRelease();
  routes_.failure = kStatusFail;
  RoamBlock fallback(records);
  roamRankAdapters(fallback.get(), true, true, UINT32_MAX);
  EXPECT_EQ(fallback.ranks(), (std::vector<uint32_t>{1, 3, 2}));
  EXPECT_EQ(events.count(EV_ROAM_ROUTE_HDR), 0u);
}

// Between interfaces with default routes the machine's routing decides
// after the selection bias: the lower default-route metric (the lowest of an
// interface's default routes) ranks first, before link speed and the
// dual-stack preference, which decide between equal metrics.
TEST_F(RoamRankingTest, TheLowerDefaultRouteMetricRanksFirstAfterTheBias) {
  constexpr uint64_t M = 1'000'000;
  auto defaultV4 = [](uint32_t ifIndex, uint32_t metric) {
    return route(ifIndex, v4("0.0.0.0", 0), v4(("203.0.113." + std::to_string(100 + ifIndex)).c_str()), metric);
  };
  auto defaultV6 = [](uint32_t ifIndex, uint32_t metric) {
    return route(ifIndex, v6("::", 0), v6("fe80::1", 128, 0, ifIndex), metric);
  };
  struct Case {
    const char* what;
    std::vector<OsRoute> routes;
    std::vector<RoamInterface> records;
    std::vector<uint32_t> ranks;
  };
  const std::vector<Case> cases = {
      {"IPv4-only at metric 100 before dual stack at 200",
       {defaultV4(1, 100), defaultV4(2, 200), defaultV6(2, 200)},
       {candidate(1, 50, 0, 100 * M), candidate(2, 50, 0, 100 * M, true)},
       {1, 2}},
      {"dual stack at metric 100 before IPv4-only at 200",
       {defaultV4(1, 200), defaultV4(2, 100), defaultV6(2, 100)},
       {candidate(1, 50, 0, 100 * M), candidate(2, 50, 0, 100 * M, true)},
       {2, 1}},
      {"equal metrics: dual stack first",
       {defaultV4(1, 100), defaultV4(2, 100)},
       {candidate(1, 50, 0, 100 * M), candidate(2, 50, 0, 100 * M, true)},
       {2, 1}},
      {"the lower metric before the faster link",
       {defaultV4(1, 100), defaultV4(2, 600)},
       {candidate(1, 50, 0, 10 * M), candidate(2, 50, 0, 1000 * M)},
       {1, 2}},
      {"the lower bias before the lower metric",
       {defaultV4(1, 100), defaultV4(2, 200)},
       {candidate(1, 60, 0, 100 * M), candidate(2, 40, 0, 100 * M)},
       {2, 1}},
      {"an interface's lowest default route counts",
       {defaultV4(1, 300), defaultV6(1, 50), defaultV4(2, 100)},
       {candidate(1, 50, 0, 100 * M, true), candidate(2, 50, 0, 100 * M, true)},
       {1, 2}},
      {"three uplinks by metric, whatever the table order",
       {defaultV4(1, 600), defaultV4(2, 100), defaultV4(3, 200)},
       {candidate(1, 50, 0, 100 * M), candidate(2, 50, 0, 100 * M), candidate(3, 50, 0, 100 * M)},
       {3, 1, 2}},
  };
  for (const Case& c : cases) {
    routeTableRelease();
    routes_.table = c.routes;
    RoamBlock prioritised(c.records);
    roamRankAdapters(prioritised.get(), true, false, UINT32_MAX);
    EXPECT_EQ(prioritised.ranks(), c.ranks) << c.what;
  }
}

TEST_F(RoamRankingTest, DefaultRouteOfARecord) {
  RoamInterface r = roamRecord(4, u"en0");
  std::vector<uint8_t> bytes(4 + 4 * sizeof(RouteEntry));
  auto* list = reinterpret_cast<RouteTableHeader*>(bytes.data());
  auto entry = [](uint32_t ifIndex, uint32_t family, const Net& destination) {
    RouteEntry e{};
    e.ifIndex = ifIndex;
    e.destination = destination;
    e.destinationFamily = family;
    return e;
  };
  list->count = 2;
  list->entries[0] = entry(4, 2, v4("10.0.0.0", 8));
  list->entries[1] = entry(5, 2, v4("0.0.0.0", 0));  // another interface's default
  EXPECT_EQ(roamFindDefaultRoute(r, list), nullptr);
  EXPECT_EQ(roamFindDefaultRoute(r, nullptr), nullptr);
  list->count = 4;
  list->entries[2] = entry(4, 18, v4("10.0.0.0", 8));  // not an IP destination: counts as default
  list->entries[3] = entry(4, 23, v6("::", 0));
  EXPECT_EQ(roamFindDefaultRoute(r, list), &list->entries[2]);
  list->entries[2].destinationFamily = 2;
  EXPECT_EQ(roamFindDefaultRoute(r, list), &list->entries[3]);

  // A pass with the list ranks only records with a default route, from the given number.
  RoamBlock block({candidate(4, 50, 0, 100), candidate(5, 50, 0, 100), candidate(6, 50, 0, 100)});
  EXPECT_EQ(roamAssignRanks(block.get(), 7, list), 9u);
  EXPECT_EQ(block.ranks(), (std::vector<uint32_t>{7, 8, 0}));
  EXPECT_EQ(roamAssignRanks(block.get(), 9, nullptr), 10u);
  EXPECT_EQ(block.ranks(), (std::vector<uint32_t>{7, 8, 9}));
}

// The address texts of a record in stored order, with their keys.
std::vector<std::pair<std::string, uint32_t>> keyed(const RoamInterface& r) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (uint32_t i = 0; i < r.adapter.addressCount; ++i) {
    out.emplace_back(text(r.adapter.addresses[i].address), r.addressKeys[i]);
  }
  return out;
}

TEST_F(RoamRankingTest, AddressKeysOrderAddressesByPreferenceAndScope) {
  RoamInterface r = roamRecord(4, u"en0");
  withAddress(r, v6("2001:db8::5", 64));  // 0: global
  withAddress(r, v4("203.0.113.5", 24));  // 1: global
  withAddress(r, v6("fe80::5", 64, 0, 4)); // 2: link scope, never used
  withAddress(r, v4("10.1.2.3", 8));      // 3: site
  withAddress(r, v4("192.168.1.3", 24));  // 4: site
  constexpr uint32_t G = kRoamKeyGlobalScope;
  constexpr uint32_t N = kRoamKeyNonPreferredFamily;
  constexpr uint32_t R1 = 1u << 24;
  using Keys = std::vector<std::pair<std::string, uint32_t>>;
  struct Case {
    uint32_t preference;
    Keys expected;
  };
  const Case cases[] = {
      {kRoamPreferIpv4,
       {{"10.1.2.3/8", R1 | 3}, {"192.168.1.3/24", R1 | 4}, {"203.0.113.5/24", R1 | G | 1},
        {"2001:db8::5/64", R1 | N | G | 0}, {"fe80::5%4/64", 0}}},
      {kRoamPreferIpv6,
       {{"2001:db8::5/64", R1 | G | 0}, {"10.1.2.3/8", R1 | N | 3}, {"192.168.1.3/24", R1 | N | 4},
        {"203.0.113.5/24", R1 | N | G | 1}, {"fe80::5%4/64", 0}}},
      {kRoamIpv4Only,
       {{"10.1.2.3/8", R1 | 3}, {"192.168.1.3/24", R1 | 4}, {"203.0.113.5/24", R1 | G | 1}, {"2001:db8::5/64", 0},
        {"fe80::5%4/64", 0}}},
      {kRoamIpv6Only,
       {{"2001:db8::5/64", R1 | G | 0}, {"203.0.113.5/24", 0}, {"fe80::5%4/64", 0}, {"10.1.2.3/8", 0},
        {"192.168.1.3/24", 0}}},
      {UINT32_MAX,  // no preference: by scope, then old position
       {{"10.1.2.3/8", R1 | 3}, {"192.168.1.3/24", R1 | 4}, {"2001:db8::5/64", R1 | G | 0},
        {"203.0.113.5/24", R1 | G | 1}, {"fe80::5%4/64", 0}}},
  };
  for (const Case& c : cases) {
    RoamBlock block({r});
    roamRankAdapters(block.get(), false, false, c.preference);
    EXPECT_EQ(block[0].rank, 1u) << c.preference;
    EXPECT_EQ(keyed(block[0]), c.expected) << "preference " << c.preference;
  }

  // An interface that keeps no used address becomes unranked.
  RoamInterface v6only = roamRecord(5, u"en1");
  withAddress(v6only, v6("2001:db8:1::5", 64));
  RoamBlock block({v6only});
  roamRankAdapters(block.get(), false, false, kRoamIpv4Only);
  EXPECT_EQ(block[0].rank, 0u);
  EXPECT_EQ(block[0].addressKeys[0], 0u);
}

TEST_F(RoamRankingTest, ChangeMeansARankChangeNotAnAddressReordering) {
  RoamInterface r = candidate(1, 50, 0, 100, true);
  RoamBlock block({r, candidate(2, 60, 0, 100)});
  EXPECT_TRUE(roamRankAdapters(block.get(), false, false, kRoamPreferIpv4));
  EXPECT_EQ(block.ranks(), (std::vector<uint32_t>{1, 2}));
  // Same ranks again, the addresses reordered by another preference: no change.
  EXPECT_FALSE(roamRankAdapters(block.get(), false, false, kRoamPreferIpv6));
  EXPECT_EQ(block[0].previousRank, 1u);
  EXPECT_EQ(text(block[0].adapter.addresses[0].address), "2001:db8::1/64");
  block[1].interfaceSelectionBias = 10;
  EXPECT_TRUE(roamRankAdapters(block.get(), false, false, kRoamPreferIpv6));
  EXPECT_EQ(block.ranks(), (std::vector<uint32_t>{2, 1}));
}

// --- stability -------------------------------------------------------------------------

std::array<uint8_t, 17> hardware(const RoamInterface& r) {
  std::array<uint8_t, 17> h{};
  std::memcpy(h.data(), &r.adapter.hardwareAddressLength, h.size());
  return h;
}

class RoamStabilityTest : public ::testing::Test {
 protected:
  static RoamInterface en0() {
    RoamInterface r = roamRecord(4, u"en0");
    r.adapter.hardwareAddressLength = 6;
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 4};
    std::memcpy(r.adapter.hardwareAddress, mac, 6);
    withAddress(r, v4("10.0.0.5", 24));
    withDnsServer(r, v4("10.0.0.53"));
    withGateway(r, v4("10.0.0.1"));
    return r;
  }
  bool differs(const RoamInterface& o, const RoamInterface& n) {
    RoamBlock a({o});
    RoamBlock b({n});
    return roamUpdateStability(a.get(), b.get());
  }
  krv::testing::EventCapture events_;
};

TEST_F(RoamStabilityTest, EachFieldThatMattersMakesADifference) {
  const RoamInterface base = en0();
  EXPECT_FALSE(differs(base, base));
  EXPECT_TRUE(events_.events().empty()) << events_.dump();

  struct Case {
    const char* what;
    void (*change)(RoamInterface&);
  };
  const Case cases[] = {
      {"gateway", [](RoamInterface& r) { r.adapter.gateways[0] = krv::testing::ip("10.0.0.2"); }},
      {"DNS server", [](RoamInterface& r) { withDnsServer(r, v6("2001:db8::53")); }},
      {"SSID", [](RoamInterface& r) { r.ssid[0] = u'x'; }},
      {"SSID length", [](RoamInterface& r) { r.ssidLength = 1; }},
      {"BSSID", [](RoamInterface& r) { r.bssid[5] = 1; }},
      {"BSSID length", [](RoamInterface& r) { r.bssidLength = 6; }},
      {"bias", [](RoamInterface& r) { r.interfaceSelectionBias = 20; }},
      {"local networking", [](RoamInterface& r) { r.localNetworking = 1; }},
      {"flags", [](RoamInterface& r) { r.adapter.flags |= ADAPTER_FLAG_WIFI; }},
  };
  for (const Case& c : cases) {
    RoamInterface changed = base;
    c.change(changed);
    EXPECT_TRUE(differs(base, changed)) << c.what;
  }
  // Fields that do not take part: rank, speed, MTU.
  RoamInterface other = base;
  other.rank = 3;
  other.adapter.linkSpeedRx = 1;
  other.adapter.linkMtu = 9000;
  EXPECT_FALSE(differs(base, other));
  EXPECT_TRUE(events_.events().empty()) << events_.dump();
}

TEST_F(RoamStabilityTest, InterfaceTraceOfLinksAndAddresses) {
  const RoamInterface base = en0();
  const std::u16string_view name = u"en0";

  RoamInterface down = base;
  down.adapter.linkConnected = 0;
  down.linkState = kRoamLinkDown;
  EXPECT_TRUE(differs(base, down));
  EXPECT_TRUE(events_.reported(EV_ROAM_DELETE_INTERFACE, name, hardware(base), 4u)) << events_.dump();
  events_.clear();
  EXPECT_TRUE(differs(down, base));
  EXPECT_TRUE(events_.reported(EV_ROAM_ADD_INTERFACE, name, hardware(base), 4u)) << events_.dump();

  // An address gained and one lost: one event each, marked by the new record's link.
  events_.clear();
  RoamInterface moved = base;
  moved.adapter.addresses[0].address = v4("10.0.1.5", 24);
  moved.linkState = kRoamLinkDown;
  EXPECT_TRUE(differs(base, moved));
  EXPECT_TRUE(events_.reported(EV_ROAM_ADDRESS_CHANGED, name, v4("10.0.0.5", 24), "UNSTABLE")) << events_.dump();
  EXPECT_TRUE(events_.reported(EV_ROAM_ADDRESS_CHANGED, name, v4("10.0.1.5", 24), "UNSTABLE")) << events_.dump();
  EXPECT_EQ(events_.count(EV_ROAM_ADDRESS_CHANGED), 2u);

  // Two loopback or tunnel records: addresses and gateways are not compared.
  events_.clear();
  RoamInterface lo = base;
  lo.adapter.flags = ADAPTER_FLAG_LOOPBACK;
  RoamInterface lo2 = lo;
  lo2.adapter.addresses[0].address = v4("127.0.0.1", 8);
  lo2.adapter.gateways[0] = krv::testing::ip("10.0.0.2");
  EXPECT_FALSE(differs(lo, lo2));
  EXPECT_EQ(events_.count(EV_ROAM_ADDRESS_CHANGED), 0u);
}

TEST_F(RoamStabilityTest, NewAndRemovedInterfaces) {
  RoamInterface unnamed = roamRecord(7, u"", 0);
  withAddress(unnamed, v4("192.0.2.7", 24));
  withAddress(unnamed, v6("2001:db8::7", 64));
  RoamInterface lo = roamRecord(1, u"lo0", ADAPTER_FLAG_LOOPBACK);
  withAddress(lo, v4("127.0.0.1", 8));

  RoamBlock none(std::vector<RoamInterface>{});
  RoamBlock added({lo, unnamed});
  EXPECT_TRUE(roamUpdateStability(none.get(), added.get()));
  const std::u16string_view unnamedText = u"Unnamed Adapter";
  EXPECT_TRUE(events_.reported(EV_ROAM_ADD_INTERFACE, unnamedText, hardware(unnamed), 7u)) << events_.dump();
  EXPECT_TRUE(events_.reported(EV_ROAM_ADDRESS_CHANGED, unnamedText, v4("192.0.2.7", 24), "STABLE"));
  EXPECT_TRUE(events_.reported(EV_ROAM_ADDRESS_CHANGED, unnamedText, v6("2001:db8::7", 64), "STABLE"));
  EXPECT_EQ(events_.count(EV_ROAM_ADD_INTERFACE), 1u);  // not the loopback one
  EXPECT_EQ(events_.count(EV_ROAM_ADDRESS_CHANGED), 2u);

  events_.clear();
  RoamBlock loOnly({lo});
  EXPECT_TRUE(roamUpdateStability(added.get(), loOnly.get()));
  EXPECT_TRUE(events_.reported(EV_ROAM_DELETE_INTERFACE, unnamedText, hardware(unnamed), 7u)) << events_.dump();
  EXPECT_EQ(events_.count(EV_ROAM_DELETE_INTERFACE), 1u);

  // An index replaced by another (equal counts): both sides count.
  events_.clear();
  RoamInterface renumbered = unnamed;
  renumbered.adapter.ifIndex = 8;
  RoamBlock before({lo, unnamed});
  RoamBlock after({lo, renumbered});
  EXPECT_TRUE(roamUpdateStability(before.get(), after.get()));
  EXPECT_EQ(events_.count(EV_ROAM_ADD_INTERFACE), 1u);
  EXPECT_EQ(events_.count(EV_ROAM_DELETE_INTERFACE), 1u);
}

TEST(RoamEventsTest, TableIsWellFormedAndInTheCatalogue) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(kRoamEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(kRoamEvents));
}

}  // namespace
