#include "net/routes/route_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tests/net/routes/adapter_table_fixture.h"
#include "tests/net/routes/addresses.h"
#include "base/ip/address_text.h"
#include "tests/base/ip/net_values.h"

namespace route_table_test {

using krv::platform::kInterfaceRunning;
using krv::platform::kInterfaceUp;
using krv::testing::AdapterTableTest;
using krv::testing::v4;
using krv::testing::v6;

constexpr uint32_t kUpRunning = kInterfaceUp | kInterfaceRunning;

using krv::testing::ip;

std::string text(const SilAddress& a) {
  const tagSIL_NETADDRESS_GENERIC n = silNetFromAddress(&a);
  return silNetToText(&n, kSilFormatNoPrefix).text;
}

std::array<uint8_t, 4> b4(const char* t) {
  std::array<uint8_t, 4> b{};
  inet_pton(AF_INET, t, b.data());
  return b;
}
std::array<uint8_t, 16> b6(const char* t) {
  std::array<uint8_t, 16> b{};
  inet_pton(AF_INET6, t, b.data());
  return b;
}

class RouteTableTest : public AdapterTableTest {
 protected:
  void SetUp() override {
    AdapterTableTest::SetUp();
    facts_.addLink("en0", 4, kUpRunning);
    facts_.addIpv4("en0", b4("192.0.2.5"), 24);
    facts_.addIpv4("en0", b4("10.0.0.5"), 8);
    facts_.addLink("en1", 5, kUpRunning);
    facts_.addIpv4("en1", b4("198.51.100.7"), 24);
    facts_.addIpv6("en1", b6("2001:db8:aaaa::7"), 64);
    facts_.addIpv6("en1", b6("2001:db8:bbbb::7"), 64);
    facts_.addIpv6("en1", b6("2001:db8:bbbb::8"), 64);
    facts_.addLink("en2", 6, kUpRunning);
    facts_.addIpv6("en2", b6("2001:db8:cccc::9"), 64);
    facts_.mtu["en0"] = 1500;
    // Table order: IPv4 first, shorter prefixes first, then destination, then interface.
    routes_.table = {
        {v4("0.0.0.0", 0), v4("192.0.2.1"), 0x3, 4, "en0"},
        {v4("0.0.0.0", 0), v4("198.51.100.1"), 0x3, 5, "en1"},
        {v4("192.0.2.0", 24), tagSIL_NETADDRESS_GENERIC{}, 0x1, 5, "en1"},
        {v6("::", 0), v6("fe80::1", 128, 0, 5), 0x3, 5, "en1"},
        {v6("fe80::", 64), tagSIL_NETADDRESS_GENERIC{}, 0x1, 4, "en0"},
        {v6("fe80::", 64), tagSIL_NETADDRESS_GENERIC{}, 0x1, 6, "en2"},
    };
  }
};

TEST_F(RouteTableTest, CopySizesAndRebuildAfterARouteChange) {
  uint32_t needed = 0;
  EXPECT_EQ(routeTableCopy(0, nullptr, 0, &needed), kStatusMoreData);
  EXPECT_EQ(needed, 4 + 6 * 80u);
  std::vector<uint8_t> buffer(needed);
  EXPECT_EQ(routeTableCopy(0, buffer.data(), needed - 1, &needed), kStatusMoreData);
  EXPECT_EQ(needed, 4 + 6 * 80u);
  ASSERT_EQ(routeTableCopy(0, buffer.data(), needed, &needed), kStatusSuccess);
  EXPECT_EQ(reinterpret_cast<const RouteTableHeader*>(buffer.data())->count, 6u);
  EXPECT_EQ(routeTableCopy(0, nullptr, 4, &needed), kStatusInvalidArg);

  // IPv4 only through the address filter.
  EXPECT_EQ(routeTableCopy(1, nullptr, 0, &needed), kStatusMoreData);
  EXPECT_EQ(needed, 4 + 3 * 80u);

  const int reads = routes_.reads;
  routeTableCopy(0, nullptr, 0, &needed);
  EXPECT_EQ(routes_.reads, reads);
  routes_.table.pop_back();
  adapterTableNotifyChange(kAdapterChangeInterfaces);  // not a route change
  routeTableCopy(0, nullptr, 0, &needed);
  EXPECT_EQ(needed, 4 + 6 * 80u);
  adapterTableNotifyChange(kAdapterChangeRoutes);
  routeTableCopy(0, nullptr, 0, &needed);
  EXPECT_EQ(needed, 4 + 5 * 80u);

  // A failing read keeps the previous table and is returned.
  routes_.failure = kStatusAccessDenied;
  adapterTableNotifyChange(kAdapterChangeRoutes);
  EXPECT_EQ(routeTableCopy(0, nullptr, 0, &needed), kStatusAccessDenied);
}

TEST_F(RouteTableTest, LongestPrefixAndTableOrder) {
  struct Case {
    const char* destination;
    uint32_t scope;
    Status status;
    uint32_t ifIndex;
    uint32_t prefix;
  } cases[] = {
      {"192.0.2.99", 0, kStatusSuccess, 5, 24},  // the /24 beats both defaults
      {"203.0.113.1", 0, kStatusSuccess, 4, 0},  // two defaults: the earlier (lower index) wins
      {"fe80::9", 6, kStatusSuccess, 6, 64},     // scoped link-local: only interface 6
      {"fe80::9", 0, kStatusSuccess, 4, 64},     // without scope: any interface, the first
      {"fe80::9", 7, kStatusNotFound, 0, 0},     // no route on interface 7
      {"2001:db8:ffff::1", 0, kStatusSuccess, 5, 0},
  };
  for (const Case& c : cases) {
    const SilAddress d = ip(c.destination, c.scope);
    RouteEntry route{};
    EXPECT_EQ(routeLookupBest(&d, nullptr, &route), c.status) << c.destination;
    if (c.status != kStatusSuccess) continue;
    EXPECT_EQ(route.ifIndex, c.ifIndex) << c.destination;
    EXPECT_EQ(silNetPrefixLength(route.destination), c.prefix) << c.destination;
  }
  RouteEntry route{};
  const SilAddress other{};
  EXPECT_EQ(routeLookupBest(&other, nullptr, &route), kStatusInvalidArg);
  EXPECT_EQ(routeLookupBest(nullptr, nullptr, &route), kStatusInvalidArg);
  const SilAddress d = ip("192.0.2.1");
  EXPECT_EQ(routeLookupBest(&d, nullptr, nullptr), kStatusInvalidArg);
}

TEST_F(RouteTableTest, SourceSelection) {
  struct Case {
    const char* destination;
    const char* local;  // "" for no address
    Status status;
  } cases[] = {
      {"10.1.2.3", "10.0.0.5", kStatusSuccess},          // default via en0: site scope beats global for a site destination
      {"192.168.1.1", "10.0.0.5", kStatusSuccess},       // the same where only the scopes decide (192.0.2.5 shares more bits)
      {"203.0.113.1", "192.0.2.5", kStatusSuccess},      // global destination: the first stays
      {"10.0.0.5", "10.0.0.5", kStatusSuccess},          // the destination itself
      {"2001:db8:bbbb::1", "2001:db8:bbbb::7", kStatusSuccess},  // longer common prefix; on a tie the earlier
      {"2001:db8:aaaa::1", "2001:db8:aaaa::7", kStatusSuccess},
  };
  for (const Case& c : cases) {
    const SilAddress d = ip(c.destination);
    SilAddress local{};
    RouteEntry route{};
    EXPECT_EQ(routeLookupBest(&d, &local, &route), c.status) << c.destination;
    EXPECT_EQ(text(local), c.local) << c.destination;
    EXPECT_EQ(local.m_address.ipv4.pad, 0) << c.destination;
  }

  // An interface with only IPv6 addresses has no source for IPv4.
  routes_.table.insert(routes_.table.begin() + 2, {v4("203.0.113.0", 24), tagSIL_NETADDRESS_GENERIC{}, 0x1, 6, "en2"});
  adapterTableNotifyChange(kAdapterChangeRoutes);
  const SilAddress d = ip("203.0.113.9");
  SilAddress local{};
  RouteEntry route{};
  EXPECT_EQ(routeLookupBest(&d, &local, &route), kStatusNotFound);
  EXPECT_EQ(route.ifIndex, 6u);

  std::vector<uint8_t> buffer(sizeof(AdapterTable) + 3 * sizeof(AdapterRecord));
  uint32_t needed = 0;
  ASSERT_EQ(adapterTableCopy(0, buffer.data(), static_cast<uint32_t>(buffer.size()), &needed), kStatusSuccess);
  const auto* adapters = reinterpret_cast<const AdapterTable*>(buffer.data());
  EXPECT_EQ(routeSelectSource(&d, 6, adapters, &local), kStatusNotFound);
  EXPECT_EQ(routeSelectSource(&d, 77, adapters, &local), kStatusNotFound);
  EXPECT_EQ(routeSelectSource(&d, 4, nullptr, &local), kStatusInvalidArg);
}

TEST_F(RouteTableTest, InterfaceMtu) {
  const SilAddress d = ip("203.0.113.1");
  uint32_t mtu = 0;
  const SilAddress any = ip("0.0.0.0");
  EXPECT_EQ(routeGetInterfaceMtu(&any, &d, &mtu), kStatusSuccess);  // looked up: en0
  EXPECT_EQ(mtu, 1500u);
  EXPECT_EQ(routeGetInterfaceMtu(nullptr, &d, &mtu), kStatusSuccess);
  const SilAddress stranger = ip("192.0.2.77");
  EXPECT_EQ(routeGetInterfaceMtu(&stranger, &d, &mtu), kStatusNotFound);
  // The interface's MTU cannot be read: the record's link MTU.
  facts_.mtu.erase("en0");
  facts_.mtuFailure["en0"] = krv::platform::QueryFailure{krv::platform::QueryFailure::kRequest, 5};
  mtu = 0;
  const SilAddress en1 = ip("198.51.100.7");
  EXPECT_EQ(routeGetInterfaceMtu(&en1, &d, &mtu), kStatusSuccess);
  EXPECT_EQ(mtu, 1500u);
  EXPECT_EQ(routeGetInterfaceMtu(&en1, nullptr, &mtu), kStatusInvalidArg);
  EXPECT_EQ(routeGetInterfaceMtu(&en1, &d, nullptr), kStatusInvalidArg);
}

TEST(RouteTableNotSupportedTest, NothingChanges) {
  RouteEntry e{};
  EXPECT_EQ(routeTableNotSupported(&e, 0), kStatusNotSupported);
  EXPECT_EQ(routeTableNotSupported(nullptr, 0), kStatusInvalidArg);
}

TEST(AddressScopeTest, Levels) {
  struct Case {
    const char* address;
    uint32_t scope;
  } cases[] = {
      {"10.1.2.3", 5},  {"192.168.1.1", 5}, {"127.0.0.1", 2}, {"169.254.9.9", 2}, {"224.0.0.251", 2},
      {"239.1.1.1", 8}, {"192.0.2.1", 14},  {"ff05::2", 5},   {"ff02::1", 2},     {"fe80::1", 2},
      {"::1", 2},       {"2001:db8::1", 14},
  };
  for (const Case& c : cases) {
    const SilAddress a = ip(c.address);
    EXPECT_EQ(getAddressScope(&a), c.scope) << c.address;
  }
  const SilAddress none{};
  EXPECT_EQ(getAddressScope(&none), 0u);
  EXPECT_EQ(getAddressScope(nullptr), 0u);
}

}  // namespace route_table_test
