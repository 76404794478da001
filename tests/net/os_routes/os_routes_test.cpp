#include "net/os_routes/os_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/os_routes/os_route_events.h"
#include "net/routemsg/routing_messages.h"
#include "platform/route/memory_routing_system.h"
#include "tests/base/ip/net_values.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/routing_message_builder.h"

namespace os_routes_test {

using krv::testing::bsdIn;
using krv::testing::bsdIn6;
using krv::testing::bsdLink;
using krv::testing::Bytes;
using krv::testing::concat;
using krv::testing::routeMessage;
using krv::testing::v4;
using krv::testing::v6;

constexpr uint16_t kNoSuchIndex = 0x7777;

std::shared_ptr<OsRoute> fromMessage(const Bytes& bytes) {
  const krvco::RouteMessage m(krvco::RoutingMessage(bytes.data(), static_cast<int64_t>(bytes.size())));
  return osRouteFromRoutingMessage(m);
}

void expectNet(const tagSIL_NETADDRESS_GENERIC& actual, const tagSIL_NETADDRESS_GENERIC& expected, const char* what) {
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(actual.raw), 32),
            std::string(reinterpret_cast<const char*>(expected.raw), 32))
      << what;
}

TEST(OsRoutesTest, RouteFromRoutingMessage) {
  struct Case {
    const char* what;
    Bytes message;
    tagSIL_NETADDRESS_GENERIC destination;
    tagSIL_NETADDRESS_GENERIC gateway;
  } cases[] = {
      {"network route through a gateway",
       routeMessage(4, 1, 0x3, {{0x1, bsdIn("10.0.0.0")}, {0x2, bsdIn("192.0.2.1")}, {0x4, bsdIn("255.0.0.0")}}),
       v4("10.0.0.0", 8), v4("192.0.2.1")},
      {"host route without netmask", routeMessage(4, 1, 0x5, {{0x1, bsdIn("192.0.2.9")}, {0x2, bsdLink(1)}}),
       v4("192.0.2.9", 32), tagSIL_NETADDRESS_GENERIC{}},
      {"network route without netmask", routeMessage(4, 1, 0x1, {{0x1, bsdIn("10.0.0.0")}}), v4("10.0.0.0", 0),
       tagSIL_NETADDRESS_GENERIC{}},
      {"short netmask", routeMessage(4, 1, 0x1, {{0x1, bsdIn("10.0.0.0")}, {0x4, Bytes{5, 0, 0, 0, 0xff}}}),
       v4("10.0.0.0", 8), tagSIL_NETADDRESS_GENERIC{}},
      {"IPv6 host route", routeMessage(4, 1, 0x5, {{0x1, bsdIn6("2001:db8::9")}}), v6("2001:db8::9", 128),
       tagSIL_NETADDRESS_GENERIC{}},
      {"IPv6 route through a scoped gateway",
       routeMessage(4, 1, 0x3, {{0x1, bsdIn6("::")}, {0x2, bsdIn6("fe80::1", 4)}, {0x4, bsdIn6("::")}}), v6("::", 0),
       v6("fe80::1", 128, 0, 4)},
      {"gateway of the other family",
       routeMessage(4, 1, 0x3, {{0x1, bsdIn("10.0.0.0")}, {0x2, bsdIn6("fe80::1")}, {0x4, bsdIn("255.0.0.0")}}),
       v4("10.0.0.0", 8), tagSIL_NETADDRESS_GENERIC{}},
  };
  for (const Case& c : cases) {
    const auto route = fromMessage(c.message);
    ASSERT_TRUE(route) << c.what;
    expectNet(route->destination, c.destination, c.what);
    expectNet(route->gateway, c.gateway, c.what);
  }
  const auto lo = fromMessage(routeMessage(4, 1, 0x3, {{0x1, bsdIn("127.0.0.0")}}));
  EXPECT_EQ(lo->ifIndex, 1u);
  EXPECT_EQ(lo->ifName, "lo");
  EXPECT_EQ(lo->flags, 0x3u);
  EXPECT_EQ(fromMessage(routeMessage(4, kNoSuchIndex, 0, {{0x1, bsdIn("10.0.0.0")}}))->ifName, "");
  EXPECT_FALSE(fromMessage(routeMessage(4, 1, 0, {{0x1, bsdLink(1)}})));
  EXPECT_FALSE(fromMessage(routeMessage(4, 1, 0, {{0x2, bsdIn("10.0.0.1")}})));
}

class OsRouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override { krv::platform::setRoutingSystem(&system_); }
  void TearDown() override {
    krv::platform::setRoutingSystem(nullptr);
    setOsRouteSource(nullptr);
  }

  std::vector<std::string> readTexts() {
    OsRouteSet routes;
    readOsRouteTable(routes);
    std::vector<std::string> texts;
    for (const auto& r : routes) {
      char line[1000];
      uint32_t size = sizeof line;
      EXPECT_EQ(formatOsRoute(*r, line, &size, false), kStatusSuccess);
      texts.push_back(line);
    }
    return texts;
  }

  krv::platform::MemoryRoutingSystem system_;
};

TEST_F(OsRouteTableTest, ReadOrdersDropsDuplicatesAndSkipsWhatDoesNotParse) {
  const Bytes v6default = routeMessage(4, kNoSuchIndex, 0x3, {{0x1, bsdIn6("::")}, {0x2, bsdIn6("fe80::1", 3)},
                                                              {0x4, bsdIn6("::")}});
  const Bytes net24 = routeMessage(4, kNoSuchIndex, 0x1, {{0x1, bsdIn("192.0.2.0")}, {0x2, bsdLink(3)},
                                                          {0x4, bsdIn("255.255.255.0")}});
  const Bytes default2 = routeMessage(4, 0x7778, 0x3, {{0x1, bsdIn("0.0.0.0")}, {0x2, bsdIn("198.51.100.1")},
                                                       {0x4, bsdIn("0.0.0.0")}});
  const Bytes default1 = routeMessage(4, kNoSuchIndex, 0x3, {{0x1, bsdIn("0.0.0.0")}, {0x2, bsdIn("192.0.2.1")},
                                                             {0x4, bsdIn("0.0.0.0")}});
  const Bytes added = routeMessage(1, kNoSuchIndex, 0x1, {{0x1, bsdIn("203.0.113.0")}});  // not a dump entry
  // A netmask that claims 16 bytes where the message holds 4.
  const Bytes broken = routeMessage(4, kNoSuchIndex, 0x1, {{0x1, bsdIn("10.0.0.0")}, {0x4, Bytes{16, 2, 0, 0}}});
  system_.setRouteTable(concat({v6default, net24, default2, broken, default1, added, default1}));

  EXPECT_EQ(readTexts(), (std::vector<std::string>{
                             "         0.0.0.0/ 0 -->        192.0.2.1          RTF_UP RTF_GATEWAY ",
                             "         0.0.0.0/ 0 -->     198.51.100.1          RTF_UP RTF_GATEWAY ",
                             "       192.0.2.0/24 -->      Unspecified          RTF_UP ",
                             std::string(38, ' ') + "::/  0 --> " + std::string(31, ' ') +
                                 "fe80::1%3          RTF_UP RTF_GATEWAY ",
                         }));
}

TEST_F(OsRouteTableTest, ADamagedLengthEndsTheWalk) {
  const Bytes first = routeMessage(4, kNoSuchIndex, 0x1, {{0x1, bsdIn("10.0.0.0")}, {0x4, bsdIn("255.0.0.0")}});
  Bytes zero = first;
  zero[0] = zero[1] = 0;
  const Bytes later = routeMessage(4, kNoSuchIndex, 0x1, {{0x1, bsdIn("10.1.0.0")}, {0x4, bsdIn("255.255.0.0")}});
  system_.setRouteTable(concat({first, zero, later}));
  EXPECT_EQ(readTexts().size(), 1u);
}

TEST_F(OsRouteTableTest, SourceOfTheRuntimeRouteTableCopy) {
  system_.setRouteTable(routeMessage(4, 5, 0x3, {{0x1, bsdIn("0.0.0.0")}, {0x2, bsdIn("192.0.2.1")},
                                                 {0x4, bsdIn("0.0.0.0")}}));
  installOsRouteSource();
  uint8_t buffer[4 + 80];
  uint32_t needed = 0;
  ASSERT_EQ(osRouteTableCopy(buffer, sizeof buffer, &needed), kStatusSuccess);
  const auto* table = reinterpret_cast<const RouteTableHeader*>(buffer);
  ASSERT_EQ(table->count, 1u);
  EXPECT_EQ(table->entries[0].ifIndex, 5u);
  EXPECT_EQ(table->entries[0].hasGateway, 1u);

  system_.setDumpFailure(kStatusAccessDenied);
  EXPECT_EQ(osRouteTableCopy(buffer, sizeof buffer, &needed), kStatusAccessDenied);
}

TEST(OsRouteFormatTest, Lines) {
  OsRoute route{v4("10.0.0.0", 8), v4("192.0.2.1"), 0x1 | 0x2 | 0x80000, 4, "eth0"};
  char line[200];
  uint32_t size = sizeof line;
  ASSERT_EQ(formatOsRoute(route, line, &size, true), kStatusSuccess);
  EXPECT_STREQ(line, "        10.0.0.0/ 8 -->        192.0.2.1     eth0 RTF_UP RTF_GATEWAY 0x80000 \r\n");
  EXPECT_EQ(size, std::strlen(line));

  route = OsRoute{v6("2001:db8::", 32), tagSIL_NETADDRESS_GENERIC{}, 0x1, 0, ""};
  size = sizeof line;
  ASSERT_EQ(formatOsRoute(route, line, &size, false), kStatusSuccess);
  EXPECT_EQ(std::string(line), std::string(30, ' ') + "2001:db8::/ 32 --> " + std::string(29, ' ') +
                                   "Unspecified          RTF_UP ");

  char small[10];
  size = sizeof small;
  EXPECT_EQ(formatOsRoute(route, small, &size, false), kStatusMoreData);
  EXPECT_EQ(std::strlen(small), 9u);
  EXPECT_GT(size, 9u);
}

TEST_F(OsRouteTableTest, TraceOfTheTable) {
  system_.setRouteTable(routeMessage(4, kNoSuchIndex, 0x1, {{0x1, bsdIn("10.0.0.0")}, {0x4, bsdIn("255.0.0.0")}}));
  krv::testing::EventCapture events;
  logOsRouteTable("OS Route table at startup");
  EXPECT_TRUE(events.reported(krv::osroutes::EV_GEN_TWO, "OS Route table at startup",
                              "        10.0.0.0/ 8 -->      Unspecified          RTF_UP "))
      << events.dump();
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::osroutes::kOsRouteEvents));
}

}  // namespace os_routes_test
