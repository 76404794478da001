// KRVRouteTable over synthetic dumps of BSD route messages: every example of
// the routing texts in one dump, the family filter and the clone filter, and
// the walk's end at a damaged message; the table read through the route
// platform layer, and its failure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/route/memory_routing_system.h"
#include "reporting/routes/krv_route_table.h"
#include "tests/fixtures/routing_message_builder.h"

namespace krv::reporting {
namespace route_table_test {

using testing::Bytes;
using testing::bsdIn;
using testing::bsdIn6;
using testing::bsdLink;
using testing::concat;
using testing::routeMessage;

constexpr int32_t kDst = 0x1, kGateway = 0x2, kNetmask = 0x4;
constexpr uint8_t kGet = 4;

Bytes withParentFlags(Bytes message, uint32_t parentFlags) {
  std::memcpy(&message[20], &parentFlags, 4);
  return message;
}

std::vector<std::string> rows(const KRVRouteEntries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e->destinationAddress() + " " + e->gateway() + " " + e->flagsString() + " " + e->interfaceName());
  }
  return out;
}

Bytes exampleDump() {
  const Bytes zeroLengthMask;
  Bytes other(20, 0);
  other[0] = 20;
  other[1] = 99;
  for (uint8_t i = 2; i < 20; ++i) other[i] = static_cast<uint8_t>(0x08 + i);
  return concat({
      routeMessage(kGet, 1, 0x1000803, {{kDst, bsdIn("0.0.0.0")}, {kGateway, bsdIn("10.77.0.1")},
                                        {kNetmask, zeroLengthMask}}),
      routeMessage(kGet, 1, 0x1, {{kDst, bsdIn("10.1.0.0")}, {kGateway, bsdLink(5)}, {kNetmask, bsdIn("255.255.0.0")}}),
      routeMessage(kGet, 1, 0x1, {{kDst, bsdIn("172.16.0.0")}, {kNetmask, bsdIn("255.240.0.0")}}),
      routeMessage(kGet, 1, 0x1, {{kDst, bsdIn("192.168.1.0")}, {kNetmask, bsdIn("255.255.255.128")}}),
      routeMessage(kGet, 1, 0x1, {{kDst, bsdIn("224.0.0.0")}, {kNetmask, bsdIn("240.0.0.0")}}),
      routeMessage(kGet, 1, 0x807, {{kDst, bsdIn("192.168.1.1")}, {kGateway, bsdIn("10.77.0.2")}}),
      routeMessage(kGet, 1, 0x1, {{kDst, bsdIn6("fe80::", 1)}, {kNetmask, bsdIn6("ffff:ffff:ffff:ffff::")}}),
      routeMessage(kGet, 1, 0x1, {{kDst, other}}),
      // Cloned from a cloning parent: left out. Cloned from another: kept.
      withParentFlags(routeMessage(kGet, 1, 0x20005, {{kDst, bsdIn("10.9.9.9")}}), 0x10000),
      withParentFlags(routeMessage(kGet, 1, 0x20005, {{kDst, bsdIn("10.8.8.8")}}), 0x1),
  });
}

TEST(KRVRouteTableTest, EveryExampleInOneDump) {
  const Bytes dump = exampleDump();
  EXPECT_EQ(rows(KRVRouteTable::entriesOfDump(dump.data(), dump.size(), KRVRouteTable::kFamilyInet)),
            (std::vector<std::string>{"default 10.77.0.1 UGSI lo", "10.1/16 link#5 U lo", "172.16/12  U lo",
                                      "192.168.1/25  U lo", "224.0.0/4  U lo", "192.168.1.1 10.77.0.2 UGHS lo",
                                      "10.8.8.8  UHW lo"}));
  EXPECT_EQ(rows(KRVRouteTable::entriesOfDump(dump.data(), dump.size(), KRVRouteTable::kFamilyInet6)),
            (std::vector<std::string>{"fe80::%lo/64  U lo"}));
  EXPECT_EQ(rows(KRVRouteTable::entriesOfDump(dump.data(), dump.size(), 99)),
            (std::vector<std::string>{"(99) 0a0b 0c0d 0e0f 1011 1213 1415 1617 1819 1a1b  U lo"}));
}

TEST(KRVRouteTableTest, TheWalkEndsAtADamagedMessage) {
  const Bytes one = routeMessage(kGet, 1, 0x1, {{kDst, bsdIn("10.0.0.0")}});
  struct Case {
    const char* name;
    Bytes dump;
    size_t entries;
  };
  Bytes zeroLength = one;
  zeroLength[0] = zeroLength[1] = 0;
  Bytes shortHeader = one;
  shortHeader[0] = 91;
  shortHeader[1] = 0;
  Bytes pastTheEnd = one;
  pastTheEnd[0] = static_cast<uint8_t>(one.size() + 4);
  const std::vector<Case> cases = {
      {"an empty dump", {}, 0},
      {"two good messages", concat({one, one}), 2},
      {"a message of length 0", concat({one, zeroLength, one}), 1},
      {"a message under its header", concat({one, shortHeader, one}), 1},
      {"a message past the end", concat({one, pastTheEnd}), 1},
      {"a dump cut inside a header", concat({one, Bytes(50, 0)}), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KRVRouteTable::entriesOfDump(c.dump.data(), c.dump.size(), KRVRouteTable::kFamilyInet).size(), c.entries)
        << c.name;
  }
}

TEST(KRVRouteTableTest, TheTableOfTheRoutePlatformLayer) {
  platform::MemoryRoutingSystem system;
  platform::setRoutingSystem(&system);
  system.setRouteTable(exampleDump());
  const auto v4 = KRVRouteTable::ipv4Routes();
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->size(), 7u);
  const auto v6 = KRVRouteTable::ipv6Routes();
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->size(), 1u);
  system.setRouteTable({});
  const auto none = KRVRouteTable::ipv4Routes();
  ASSERT_TRUE(none);  // an empty table, not a failure
  EXPECT_TRUE(none->empty());
  system.setDumpFailure(kStatusFail);
  EXPECT_FALSE(KRVRouteTable::ipv4Routes());
  platform::setRoutingSystem(nullptr);
}

}  // namespace route_table_test
}  // namespace krv::reporting
