#include "platform/route/netlink_translation.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/routemsg/routing_messages.h"
#include "tests/fixtures/routing_message_builder.h"

namespace {

using krv::platform::NetlinkOrigin;
using krv::platform::NetlinkWalkResult;
using krv::platform::translateNetlinkBuffer;
using krv::platform::translateNetlinkMessage;
using krv::testing::addressMessage;
using krv::testing::bsdIn;
using krv::testing::bsdIn6;
using krv::testing::bsdLink;
using krv::testing::Bytes;
using krv::testing::routeMessage;

// --- netlink messages, byte by byte ---------------------------------------------------------

Bytes ipBytes(const char* text) {
  Bytes b(16);
  if (inet_pton(AF_INET, text, b.data()) == 1) {
    b.resize(4);
    return b;
  }
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return b;
}

Bytes u32(uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

void attribute(Bytes& m, uint16_t type, const Bytes& data) {
  const auto length = static_cast<uint16_t>(4 + data.size());
  const size_t at = m.size();
  m.resize(at + ((length + 3u) & ~3u), 0);
  std::memcpy(&m[at], &length, 2);
  std::memcpy(&m[at + 2], &type, 2);
  std::memcpy(&m[at + 4], data.data(), data.size());
}

// Header (length filled by finish) and body.
Bytes netlink(uint16_t type, uint16_t flags, const void* body, size_t bodySize) {
  Bytes m(16 + ((bodySize + 3) & ~size_t{3}), 0);
  std::memcpy(&m[4], &type, 2);
  std::memcpy(&m[6], &flags, 2);
  std::memcpy(&m[16], body, bodySize);
  return m;
}

Bytes finish(Bytes m) {
  const auto length = static_cast<uint32_t>(m.size());
  std::memcpy(&m[0], &length, 4);
  return m;
}

struct Route {
  uint16_t type = RTM_NEWROUTE;
  uint16_t flags = 0;
  uint8_t family = AF_INET;
  uint8_t dstLen = 0;
  uint8_t srcLen = 0;
  uint8_t table = RT_TABLE_MAIN;
  uint8_t protocol = RTPROT_BOOT;
  uint8_t kind = RTN_UNICAST;
  uint32_t rtFlags = 0;
  const char* dst = nullptr;
  const char* gateway = nullptr;
  const char* prefsrc = nullptr;
  uint32_t oif = 0;
  uint32_t priority = 0;
  Bytes multipath;
};

Bytes route(const Route& r) {
  rtmsg body{};
  body.rtm_family = r.family;
  body.rtm_dst_len = r.dstLen;
  body.rtm_src_len = r.srcLen;
  body.rtm_table = r.table;
  body.rtm_protocol = r.protocol;
  body.rtm_type = r.kind;
  body.rtm_flags = r.rtFlags;
  Bytes m = netlink(r.type, r.flags, &body, sizeof body);
  if (r.dst) attribute(m, RTA_DST, ipBytes(r.dst));
  if (r.gateway) attribute(m, RTA_GATEWAY, ipBytes(r.gateway));
  if (r.prefsrc) attribute(m, RTA_PREFSRC, ipBytes(r.prefsrc));
  if (r.oif) attribute(m, RTA_OIF, u32(r.oif));
  if (r.priority) attribute(m, RTA_PRIORITY, u32(r.priority));
  if (!r.multipath.empty()) attribute(m, RTA_MULTIPATH, r.multipath);
  return finish(m);
}

Bytes nextHop(uint32_t oif, const char* gateway) {
  Bytes attrs;
  if (gateway) attribute(attrs, RTA_GATEWAY, ipBytes(gateway));
  Bytes hop(8, 0);
  const auto length = static_cast<uint16_t>(8 + attrs.size());
  std::memcpy(&hop[0], &length, 2);
  std::memcpy(&hop[4], &oif, 4);
  hop.insert(hop.end(), attrs.begin(), attrs.end());
  return hop;
}

Bytes address(uint16_t type, uint8_t family, uint8_t prefix, uint32_t index, const char* local, const char* peer,
              const char* broadcast, const char* label) {
  ifaddrmsg body{};
  body.ifa_family = family;
  body.ifa_prefixlen = prefix;
  body.ifa_index = index;
  Bytes m = netlink(type, 0, &body, sizeof body);
  attribute(m, IFA_ADDRESS, ipBytes(peer ? peer : local));
  if (family == AF_INET) attribute(m, IFA_LOCAL, ipBytes(local));
  if (broadcast) attribute(m, IFA_BROADCAST, ipBytes(broadcast));
  if (label) attribute(m, IFA_LABEL, Bytes(label, label + std::strlen(label) + 1));
  return finish(m);
}

Bytes link(uint16_t type, int32_t index, uint16_t arphrd, uint32_t flags, uint32_t mtu) {
  ifinfomsg body{};
  body.ifi_index = index;
  body.ifi_type = arphrd;
  body.ifi_flags = flags;
  Bytes m = netlink(type, 0, &body, sizeof body);
  attribute(m, IFLA_IFNAME, Bytes{'v', '0', 0});
  attribute(m, IFLA_MTU, u32(mtu));
  return finish(m);
}

Bytes translated(const Bytes& message, NetlinkOrigin origin = NetlinkOrigin::kDump, Status expect = kStatusSuccess) {
  Bytes out;
  EXPECT_EQ(translateNetlinkMessage(message, origin, out), expect);
  return out;
}

// --- routes ----------------------------------------------------------------------------------

TEST(NetlinkTranslationTest, RoutesBecomeRouteMessages) {
  Route defaultRoute;
  defaultRoute.gateway = "192.0.2.1";
  defaultRoute.oif = 2;

  Route connected;
  connected.dst = "192.0.2.0";
  connected.dstLen = 24;
  connected.protocol = RTPROT_KERNEL;
  connected.prefsrc = "192.0.2.5";
  connected.oif = 2;

  Route host;
  host.dst = "203.0.113.9";
  host.dstLen = 32;
  host.gateway = "192.0.2.1";
  host.oif = 2;
  host.protocol = RTPROT_REDIRECT;

  Route linkLocal;
  linkLocal.family = AF_INET6;
  linkLocal.dst = "fe80::";
  linkLocal.dstLen = 64;
  linkLocal.protocol = RTPROT_KERNEL;
  linkLocal.oif = 3;

  Route v6Default;
  v6Default.family = AF_INET6;
  v6Default.gateway = "fe80::1";
  v6Default.protocol = RTPROT_RA;
  v6Default.oif = 3;

  Route blackhole;
  blackhole.dst = "198.51.100.0";
  blackhole.dstLen = 24;
  blackhole.kind = RTN_BLACKHOLE;

  // One 13-byte next hop (an unknown 5-byte attribute after its 8 bytes) at
  // the very end of a 45-byte message: its aligned length runs past the end.
  Route unpaddedHop;
  unpaddedHop.multipath = nextHop(4, nullptr);
  unpaddedHop.multipath[0] = 13;
  unpaddedHop.multipath.insert(unpaddedHop.multipath.end(), {5, 0, 0x7f, 0, 0xab});
  Bytes lastHopUnpadded = route(unpaddedHop);
  lastHopUnpadded.resize(45);  // exactly sized, so a read past it is caught
  lastHopUnpadded[0] = 45;

  struct Case {
    const char* what;
    Bytes input;
    NetlinkOrigin origin;
    Bytes expected;
  } cases[] = {
      {"default route through a gateway", route(defaultRoute), NetlinkOrigin::kDump,
       routeMessage(4, 2, 0x1 | 0x2 | 0x800,
                    {{0x1, bsdIn("0.0.0.0")}, {0x2, bsdIn("192.0.2.1")}, {0x4, bsdIn("0.0.0.0")}})},
      {"connected route announced", route(connected), NetlinkOrigin::kNotification,
       routeMessage(1, 2, 0x1,
                    {{0x1, bsdIn("192.0.2.0")}, {0x2, bsdLink(2)}, {0x4, bsdIn("255.255.255.0")},
                     {0x20, bsdIn("192.0.2.5")}})},
      {"host route learnt from a redirect", route(host), NetlinkOrigin::kDump,
       routeMessage(4, 2, 0x1 | 0x2 | 0x4 | 0x10, {{0x1, bsdIn("203.0.113.9")}, {0x2, bsdIn("192.0.2.1")}})},
      {"IPv6 link-local route carries its interface as scope", route(linkLocal), NetlinkOrigin::kDump,
       routeMessage(4, 3, 0x1,
                    {{0x1, bsdIn6("fe80::", 3)}, {0x2, bsdLink(3)}, {0x4, bsdIn6("ffff:ffff:ffff:ffff::")}})},
      {"IPv6 default route through a link-local router", route(v6Default), NetlinkOrigin::kDump,
       routeMessage(4, 3, 0x1 | 0x2, {{0x1, bsdIn6("::")}, {0x2, bsdIn6("fe80::1", 3)}, {0x4, bsdIn6("::")}})},
      {"blackhole route", route(blackhole), NetlinkOrigin::kDump,
       routeMessage(4, 0, 0x1 | 0x800 | 0x1000, {{0x1, bsdIn("198.51.100.0")}, {0x4, bsdIn("255.255.255.0")}})},
      {"multipath route whose last next hop is not padded", lastHopUnpadded, NetlinkOrigin::kDump,
       routeMessage(4, 4, 0x1 | 0x800, {{0x1, bsdIn("0.0.0.0")}, {0x2, bsdLink(4)}, {0x4, bsdIn("0.0.0.0")}})},
  };
  for (const Case& c : cases) EXPECT_EQ(translated(c.input, c.origin), c.expected) << c.what;
}

TEST(NetlinkTranslationTest, ChangeKindsOfRouteNotifications) {
  Route r;
  r.dst = "10.0.0.0";
  r.dstLen = 8;
  r.gateway = "192.0.2.1";
  r.oif = 4;
  const Bytes added = translated(route(r), NetlinkOrigin::kNotification);
  r.flags = NLM_F_REPLACE;
  const Bytes replaced = translated(route(r), NetlinkOrigin::kNotification);
  r.flags = 0;
  r.type = RTM_DELROUTE;
  const Bytes deleted = translated(route(r), NetlinkOrigin::kNotification);
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(added[3], 1);     // RTM_ADD
  EXPECT_EQ(replaced[3], 3);  // RTM_CHANGE
  EXPECT_EQ(deleted[3], 2);   // RTM_DELETE
}

TEST(NetlinkTranslationTest, MultipathRouteGivesOneMessagePerNextHop) {
  Route r;
  r.dst = "10.0.0.0";
  r.dstLen = 8;
  r.multipath = krv::testing::concat({nextHop(4, "192.0.2.1"), nextHop(5, "198.51.100.1")});
  const Bytes expected = krv::testing::concat({
      routeMessage(4, 4, 0x803, {{0x1, bsdIn("10.0.0.0")}, {0x2, bsdIn("192.0.2.1")}, {0x4, bsdIn("255.0.0.0")}}),
      routeMessage(4, 5, 0x803, {{0x1, bsdIn("10.0.0.0")}, {0x2, bsdIn("198.51.100.1")}, {0x4, bsdIn("255.0.0.0")}}),
  });
  EXPECT_EQ(translated(route(r)), expected);
}

TEST(NetlinkTranslationTest, RoutesOutsideTheMainTableAreNotTranslated) {
  Route local;
  local.table = RT_TABLE_LOCAL;
  local.kind = RTN_LOCAL;
  local.dst = "192.0.2.5";
  local.dstLen = 32;
  local.oif = 2;
  Route cloned;
  cloned.dst = "192.0.2.7";
  cloned.dstLen = 32;
  cloned.rtFlags = RTM_F_CLONED;
  Route sourceSpecific;
  sourceSpecific.family = AF_INET6;
  sourceSpecific.srcLen = 64;
  Route multicast;
  multicast.kind = RTN_MULTICAST;
  Route otherFamily;
  otherFamily.family = AF_BRIDGE;
  for (const Route* r : {&local, &cloned, &sourceSpecific, &multicast, &otherFamily}) {
    EXPECT_TRUE(translated(route(*r), NetlinkOrigin::kDump, kStatusUnsupportedInput).empty());
  }
}

TEST(NetlinkTranslationTest, MalformedMessagesAppendNothing) {
  Route r;
  r.dst = "10.0.0.0";
  r.dstLen = 8;
  r.oif = 2;
  const Bytes good = route(r);

  Bytes attributePastEnd = good;
  attributePastEnd[16 + 12] = 0xff;  // first attribute's length
  Bytes attributeBelowHeader = good;
  attributeBelowHeader[16 + 12] = 2;
  Bytes wrongDestinationSize = good;
  wrongDestinationSize[16 + 12] = 7;  // RTA_DST of 3 bytes
  Bytes prefixTooLong = good;
  prefixTooLong[16 + 1] = 33;
  Bytes lengthPastBuffer = good;
  lengthPastBuffer[0] = static_cast<uint8_t>(good.size() + 4);
  const Bytes headerOnly(good.begin(), good.begin() + 16);
  Bytes shortBody = headerOnly;
  shortBody[0] = 16;

  for (const Bytes* b : {&attributePastEnd, &attributeBelowHeader, &wrongDestinationSize, &prefixTooLong,
                         &lengthPastBuffer, &shortBody}) {
    Bytes out = {0xAA};
    const Status s = translateNetlinkMessage(*b, NetlinkOrigin::kDump, out);
    EXPECT_EQ(s, kStatusCheckFailed);
    EXPECT_EQ(out, Bytes{0xAA});
  }
}

// --- addresses and links ------------------------------------------------------------------------

TEST(NetlinkTranslationTest, AddressesBecomeAddressMessages) {
  struct Case {
    const char* what;
    Bytes input;
    Bytes expected;
  } cases[] = {
      {"IPv4 address with broadcast and label",
       address(RTM_NEWADDR, AF_INET, 24, 2, "192.0.2.5", nullptr, "192.0.2.255", "v0"),
       addressMessage(12, 2, 0x1,
                      {{0x4, bsdIn("255.255.255.0")}, {0x10, [] {
                                                           Bytes l = bsdLink(2);
                                                           l[5] = 2;  // name length
                                                           l[8] = 'v';
                                                           l[9] = '0';
                                                           return l;
                                                         }()},
                       {0x20, bsdIn("192.0.2.5")}, {0x80, bsdIn("192.0.2.255")}})},
      {"IPv6 link-local address removed", address(RTM_DELADDR, AF_INET6, 64, 3, "fe80::5", nullptr, nullptr, nullptr),
       addressMessage(13, 3, 0x1,
                      {{0x4, bsdIn6("ffff:ffff:ffff:ffff::")}, {0x10, bsdLink(3)}, {0x20, bsdIn6("fe80::5", 3)}})},
      {"point-to-point address names its peer",
       address(RTM_NEWADDR, AF_INET, 32, 7, "10.8.0.2", "10.8.0.1", nullptr, nullptr),
       addressMessage(12, 7, 0x1,
                      {{0x4, bsdIn("255.255.255.255")}, {0x10, bsdLink(7)}, {0x20, bsdIn("10.8.0.2")},
                       {0x80, bsdIn("10.8.0.1")}})},
  };
  for (const Case& c : cases) EXPECT_EQ(translated(c.input, NetlinkOrigin::kNotification), c.expected) << c.what;
}

TEST(NetlinkTranslationTest, LinksBecomeInterfaceMessages) {
  const Bytes up = translated(link(RTM_NEWLINK, 4, ARPHRD_ETHER, IFF_UP | IFF_RUNNING | IFF_MULTICAST, 1400),
                              NetlinkOrigin::kNotification);
  ASSERT_EQ(up.size(), 112u);
  uint16_t length;
  uint32_t flags;
  uint16_t index;
  uint32_t mtu;
  std::memcpy(&length, &up[0], 2);
  std::memcpy(&flags, &up[8], 4);
  std::memcpy(&index, &up[12], 2);
  std::memcpy(&mtu, &up[24], 4);
  EXPECT_EQ(length, 112);
  EXPECT_EQ(up[3], 14);  // RTM_IFINFO
  EXPECT_EQ(flags, 0x1u | 0x40u | 0x8000u);
  EXPECT_EQ(index, 4);
  EXPECT_EQ(up[16], 6);  // Ethernet
  EXPECT_EQ(mtu, 1400u);

  const Bytes gone = translated(link(RTM_DELLINK, 4, ARPHRD_NONE, IFF_UP | IFF_RUNNING | IFF_POINTOPOINT, 1500),
                                NetlinkOrigin::kNotification);
  ASSERT_EQ(gone.size(), 112u);
  std::memcpy(&flags, &gone[8], 4);
  EXPECT_EQ(flags, 0x10u);  // down: only point-to-point remains
  EXPECT_EQ(gone[16], 1);
}

// Whatever is translated parses without complaint in the engine's views.
// A route's priority (what `ip route` calls its metric) travels as the
// message's hop count, announced in its inits, and the route view reads it
// back; a route without one reads 0. A priority of the wrong size is
// malformed.
TEST(NetlinkTranslationTest, TheRoutesPriorityTravelsAsItsMetric) {
  struct Case {
    const char* what;
    uint8_t family;
    const char* gateway;
    uint32_t priority;
    uint32_t multipathHops;
  } cases[] = {
      {"IPv4 default route of metric 100", AF_INET, "192.0.2.1", 100, 0},
      {"IPv6 default route of metric 1024", AF_INET6, "fe80::1", 1024, 0},
      {"the largest metric", AF_INET, "192.0.2.1", UINT32_MAX, 0},
      {"no priority", AF_INET, "192.0.2.1", 0, 0},
      {"each next hop of a multipath route", AF_INET, nullptr, 200, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Route r;
    r.family = c.family;
    r.gateway = c.gateway;
    r.oif = 3;
    r.priority = c.priority;
    if (c.multipathHops) r.multipath = krv::testing::concat({nextHop(4, "192.0.2.1"), nextHop(5, "198.51.100.1")});
    const Bytes out = translated(route(r));
    uint32_t seen = 0;
    for (krvco::RoutingMessage m(out.data(), static_cast<int64_t>(out.size())); !m.atEnd(); m = m.next()) {
      const krvco::RouteMessage message(m);
      EXPECT_EQ(message.metric(), c.priority);
      uint32_t inits = 0;
      std::memcpy(&inits, m.data() + 32, 4);
      EXPECT_EQ(inits, c.priority ? 0x2u : 0u);
      ++seen;
    }
    EXPECT_EQ(seen, c.multipathHops ? c.multipathHops : 1u);
  }
  Route r;
  r.gateway = "192.0.2.1";
  Bytes shortPriority = route(r);
  attribute(shortPriority, RTA_PRIORITY, Bytes{1, 0});
  EXPECT_TRUE(translated(finish(shortPriority), NetlinkOrigin::kDump, kStatusCheckFailed).empty());
}

TEST(NetlinkTranslationTest, TranslationsValidateInTheRoutingMessageViews) {
  Route r;
  r.family = AF_INET6;
  r.dst = "2001:db8::";
  r.dstLen = 48;
  r.gateway = "fe80::1";
  r.oif = 3;
  const Bytes buffer = krv::testing::concat({translated(route(r)), translated(address(RTM_NEWADDR, AF_INET, 24, 2,
                                                                                    "192.0.2.5", nullptr, nullptr,
                                                                                    "v0"))});
  krvco::RoutingMessage m(buffer.data(), static_cast<int64_t>(buffer.size()));
  const krvco::RouteMessage first(m);
  EXPECT_TRUE(first.hasInetDestination());
  EXPECT_EQ(first.address(krvco::kRtaGateway).toString(), "fe80::1");
  m = m.next();
  const krvco::InterfaceMessage second(m);
  EXPECT_TRUE(second.hasInetAddress());
  EXPECT_TRUE(m.next().atEnd());
}

// --- buffers and replies ---------------------------------------------------------------------------

Bytes control(uint16_t type, int32_t error) {
  Bytes m = netlink(type, 0, &error, sizeof error);
  return finish(m);
}

TEST(NetlinkTranslationTest, BufferWalkReportsEndErrorAndDamage) {
  Route r;
  r.dst = "10.0.0.0";
  r.dstLen = 8;
  r.oif = 2;
  Route local = r;
  local.table = RT_TABLE_LOCAL;
  Bytes flagged = route(r);
  const uint16_t interrupted = NLM_F_MULTI | NLM_F_DUMP_INTR;
  std::memcpy(&flagged[6], &interrupted, 2);

  Bytes out;
  NetlinkWalkResult walk;
  const Bytes dump = krv::testing::concat({route(r), route(local), flagged, control(NLMSG_DONE, 0)});
  EXPECT_EQ(translateNetlinkBuffer(dump, NetlinkOrigin::kDump, out, &walk), kStatusSuccess);
  EXPECT_TRUE(walk.done);
  EXPECT_TRUE(walk.interrupted);
  EXPECT_EQ(walk.translated, 2u);
  EXPECT_EQ(walk.skipped, 1u);
  EXPECT_EQ(out.size(), 2 * (92u + 16 + 20 + 16));

  // The kernel's -errno; a code that names no error is a protocol error.
  const struct {
    int32_t code;
    int error;
  } errors[] = {{-EPERM, EPERM}, {0, 0}, {-4095, 4095}, {-4096, EPROTO}, {INT32_MIN, EPROTO}};
  for (const auto& e : errors) {
    walk = {};
    EXPECT_EQ(translateNetlinkBuffer(control(NLMSG_ERROR, e.code), NetlinkOrigin::kDump, out, &walk), kStatusSuccess);
    EXPECT_EQ(walk.error, e.error) << e.code;
  }

  // A header whose length is below the header ends the walk; what came before stays.
  Bytes damaged = krv::testing::concat({route(r), Bytes(16, 0)});
  out.clear();
  walk = {};
  EXPECT_EQ(translateNetlinkBuffer(damaged, NetlinkOrigin::kDump, out, &walk), kStatusCheckFailed);
  EXPECT_EQ(walk.translated, 1u);
}

}  // namespace
