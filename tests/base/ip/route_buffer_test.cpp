#include "base/ip/route_buffer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/base/ip/net_values.h"
#include "tests/fixtures/fake_os_route_source.h"

namespace {

using Net = tagSIL_NETADDRESS_GENERIC;
using krv::testing::v4;
using krv::testing::v6;
using krv::testing::FakeOsRouteSource;
using krv::testing::ScopedOsRouteSource;

class RouteTableTest : public ::testing::Test {
 protected:
  FakeOsRouteSource source_;
  ScopedOsRouteSource scope_{&source_};
};

TEST_F(RouteTableTest, WritesOneEntryPerRouteInOrder) {
  Net destination = v4("10.1.0.0", 16);
  silSetPort(&destination, 99);  // a port on the source record is not carried over
  source_.table = {
      {destination, v4("192.168.1.1"), kOsRouteFlagGateway | 0x1, 4, "eth0"},
      {v6("fe80::", 64, 0, 3), Net{}, 0x1, 3, "wlan0"},  // link-level next hop
  };
  std::vector<uint8_t> buffer(4 + 2 * 80, 0xEE);
  uint32_t needed = 0;
  ASSERT_EQ(osRouteTableCopy(buffer.data(), buffer.size(), &needed), kStatusSuccess);
  EXPECT_EQ(needed, 164u);

  const auto* table = reinterpret_cast<const RouteTableHeader*>(buffer.data());
  ASSERT_EQ(table->count, 2u);
  const RouteEntry& first = table->entries[0];
  EXPECT_EQ(first.ifIndex, 4u);
  EXPECT_EQ(silFamily(first.destination), kSilFamilyIpv4);
  EXPECT_EQ(silNetPort(&first.destination), 0);
  EXPECT_EQ(silNetPrefixLength(first.destination), 16);
  EXPECT_EQ(first.destination.ipv4.address.addr, destination.ipv4.address.addr);
  // The gateway lands where the route lookup reads it.
  EXPECT_EQ(silFamily(first.gateway), kSilFamilyIpv4);
  EXPECT_EQ(first.gateway.m_address.ipv4.addr, v4("192.168.1.1").ipv4.address.addr);
  EXPECT_EQ(first.metric, 0u);
  EXPECT_EQ(first.destinationFamily, 2u);
  EXPECT_EQ(first.hasGateway, 1u);
  for (uint8_t b : first.reserved) EXPECT_EQ(b, 0);

  const RouteEntry& second = table->entries[1];
  EXPECT_EQ(second.ifIndex, 3u);
  EXPECT_EQ(second.destinationFamily, 23u);
  EXPECT_EQ(second.destination.ipv6.address.scope_id, 3u);
  EXPECT_EQ(silNetPrefixLength(second.destination), 64);
  EXPECT_EQ(silFamily(second.gateway), 0);
  EXPECT_EQ(second.hasGateway, 0u);
}

TEST_F(RouteTableTest, ShortBufferReportsTheSizeNeeded) {
  source_.table = {{v4("0.0.0.0", 0), v4("10.0.0.1"), kOsRouteFlagGateway, 2, "eth0"},
                   {v4("10.0.0.0", 8), Net{}, 0, 2, "eth0"}};
  uint8_t small[4] = {1, 2, 3, 4};
  uint32_t needed = 0;
  EXPECT_EQ(osRouteTableCopy(small, sizeof small, &needed), kStatusMoreData);
  EXPECT_EQ(needed, 164u);
  EXPECT_EQ(small[0], 1);
  EXPECT_EQ(osRouteTableCopy(nullptr, 0, &needed), kStatusMoreData);
  EXPECT_EQ(needed, 164u);
  EXPECT_EQ(osRouteTableCopy(nullptr, 0, nullptr), kStatusMoreData);
  // Routes are read afresh on every call.
  EXPECT_EQ(source_.reads, 3);
  source_.table.pop_back();
  std::vector<uint8_t> buffer(164);
  EXPECT_EQ(osRouteTableCopy(buffer.data(), buffer.size(), &needed), kStatusSuccess);
  EXPECT_EQ(needed, 84u);
}

TEST_F(RouteTableTest, EmptyTableAndSourceFailures) {
  uint32_t count = 7;
  uint32_t needed = 0;
  EXPECT_EQ(osRouteTableCopy(&count, sizeof count, &needed), kStatusSuccess);
  EXPECT_EQ(needed, 4u);
  EXPECT_EQ(count, 0u);
  source_.failure = kStatusAccessDenied;
  EXPECT_EQ(osRouteTableCopy(&count, sizeof count, &needed), kStatusAccessDenied);
}

TEST(RouteTableSourceTest, NoSourceInstalled) {
  uint32_t count = 0;
  uint32_t needed = 0;
  EXPECT_EQ(osRouteTableCopy(&count, sizeof count, &needed), kStatusNotInitialized);
}

}  // namespace
