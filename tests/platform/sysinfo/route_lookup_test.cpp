#include "platform/sysinfo/route_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "platform/sysinfo/system_info.h"

namespace krv::platform {
namespace {

// Builds kernel answers by hand.
struct Reply {
  std::vector<uint8_t> bytes;

  static Reply route(uint32_t sequence, uint8_t type, bool gateway, uint32_t oif) {
    Reply r;
    r.bytes.resize(NLMSG_SPACE(sizeof(rtmsg)), 0);
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_type = type;
    std::memcpy(r.bytes.data() + NLMSG_LENGTH(0), &rt, sizeof rt);
    const uint32_t destination = htonl(0xC0000201);
    r.attribute(RTA_DST, &destination, 4);
    if (gateway) {
      const uint32_t via = htonl(0xC0000001);
      r.attribute(RTA_GATEWAY, &via, 4);
    }
    r.attribute(RTA_OIF, &oif, 4);
    r.finish(RTM_NEWROUTE, sequence);
    return r;
  }
  static Reply error(uint32_t sequence, int code) {
    Reply r;
    r.bytes.resize(NLMSG_SPACE(sizeof(nlmsgerr)), 0);
    nlmsgerr e{};
    e.error = code;
    std::memcpy(r.bytes.data() + NLMSG_LENGTH(0), &e, sizeof e);
    r.finish(NLMSG_ERROR, sequence);
    return r;
  }
  void attribute(uint16_t type, const void* data, size_t size) {
    rtattr a{};
    a.rta_type = type;
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    const size_t at = bytes.size();
    bytes.resize(at + RTA_SPACE(size), 0);
    std::memcpy(bytes.data() + at, &a, sizeof a);
    std::memcpy(bytes.data() + at + RTA_LENGTH(0), data, size);
  }
  void finish(uint16_t type, uint32_t sequence) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(bytes.size());
    h.nlmsg_type = type;
    h.nlmsg_seq = sequence;
    std::memcpy(bytes.data(), &h, sizeof h);
  }
};

TEST(RouteLookupTest, FlagsOfRoutes) {
  struct Case {
    const char* what;
    Reply reply;
    uint32_t flags;
  };
  const Case cases[] = {
      {"through a gateway", Reply::route(7, RTN_UNICAST, true, 2), kReachabilityReachable},
      {"on link", Reply::route(7, RTN_UNICAST, false, 2), kReachabilityReachable | kReachabilityIsDirect},
      {"own address", Reply::route(7, RTN_LOCAL, false, 1),
       kReachabilityReachable | kReachabilityIsLocalAddress | kReachabilityIsDirect},
      {"unreachable route", Reply::route(7, RTN_UNREACHABLE, false, 0), 0},
      {"blackhole route", Reply::route(7, RTN_BLACKHOLE, false, 0), 0},
      {"no route", Reply::error(7, -ENETUNREACH), 0},
  };
  for (const auto& c : cases) {
    RouteLookupResult route;
    ASSERT_EQ(parseRouteReply(c.reply.bytes, 7, &route), kStatusSuccess) << c.what;
    EXPECT_EQ(reachabilityFlagsOfRoute(route), c.flags) << c.what;
  }
  RouteLookupResult route;
  ASSERT_EQ(parseRouteReply(Reply::route(7, RTN_UNICAST, true, 5).bytes, 7, &route), kStatusSuccess);
  EXPECT_EQ(route.outputInterface, 5u);
}

TEST(RouteLookupTest, MalformedAndForeignReplies) {
  RouteLookupResult route;
  route.outputInterface = 99;
  const auto good = Reply::route(7, RTN_UNICAST, true, 2).bytes;
  EXPECT_EQ(parseRouteReply(good, 8, &route), kStatusFail);  // another request's answer
  for (size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_EQ(parseRouteReply(std::span(good).first(cut), 7, &route), kStatusFail) << cut;
  }
  auto badAttribute = good;
  badAttribute[NLMSG_SPACE(sizeof(rtmsg))] = 200;  // first attribute longer than the message
  EXPECT_EQ(parseRouteReply(badAttribute, 7, &route), kStatusFail);
  auto shortAttribute = good;
  shortAttribute[NLMSG_SPACE(sizeof(rtmsg))] = 2;  // shorter than its own header
  EXPECT_EQ(parseRouteReply(shortAttribute, 7, &route), kStatusFail);
  EXPECT_EQ(parseRouteReply(Reply::error(7, -EPERM).bytes, 7, &route), kStatusFail);
  EXPECT_EQ(route.outputInterface, 99u);  // unchanged on failure
}

TEST(RouteLookupTest, Requests) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  EXPECT_FALSE(buildRouteRequest(reinterpret_cast<sockaddr*>(&v4), sizeof v4, 1).empty());
  EXPECT_TRUE(buildRouteRequest(reinterpret_cast<sockaddr*>(&v4), sizeof v4 - 1, 1).empty());
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_scope_id = 3;
  const auto withScope = buildRouteRequest(reinterpret_cast<sockaddr*>(&v6), sizeof v6, 1);
  v6.sin6_scope_id = 0;
  EXPECT_GT(withScope.size(), buildRouteRequest(reinterpret_cast<sockaddr*>(&v6), sizeof v6, 1).size());
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_TRUE(buildRouteRequest(&other, sizeof other, 1).empty());
  EXPECT_TRUE(buildRouteRequest(nullptr, 0, 1).empty());
}

TEST(RouteLookupTest, LoopbackOfThisMachineIsLocal) {
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  RouteLookupResult route;
  ASSERT_EQ(lookupRoute(reinterpret_cast<sockaddr*>(&loopback), sizeof loopback, &route), kStatusSuccess);
  EXPECT_EQ(reachabilityFlagsOfRoute(route),
            kReachabilityReachable | kReachabilityIsLocalAddress | kReachabilityIsDirect);
}

}  // namespace
}  // namespace krv::platform
