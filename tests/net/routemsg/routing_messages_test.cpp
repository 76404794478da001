#include "net/routemsg/routing_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/fixtures/routing_message_builder.h"

namespace {

using krv::testing::addressMessage;
using krv::testing::bsdIn;
using krv::testing::bsdIn6;
using krv::testing::bsdLink;
using krv::testing::Bytes;
using krv::testing::linkMessage;
using krv::testing::routeMessage;
using namespace krvco;

constexpr uint16_t kNoSuchIndex = 0x7777;  // no interface has it in the test's namespace

// The status and text of the exception `fn` throws.
std::pair<uint32_t, std::string> thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const KrStatusException& e) {
    return {e.status(), e.what()};
  }
  return {0, "(nothing thrown)"};
}

RoutingMessage at(const Bytes& b) { return RoutingMessage(b.data(), static_cast<int64_t>(b.size())); }

TEST(RoutingMessageTest, ViolationsThrowTheirStatusAndText) {
  const Bytes three = {0, 0, 5};
  const Bytes ifinfo = [] {
    Bytes b = routeMessage(kRtmAdd, 1, 0, {});
    b[3] = 14;
    return b;
  }();
  const Bytes route = routeMessage(kRtmAdd, 1, 0, {});
  const Bytes short91(route.begin(), route.begin() + 91);
  Bytes long200 = route;
  long200.resize(150);
  long200[0] = 200;
  // Three addresses promised; the area ends 4 bytes into the second.
  Bytes cut = routeMessage(kRtmAdd, 1, 0, {{kRtaDst, bsdIn("10.0.0.0")}, {kRtaGateway, bsdIn("192.0.2.1")},
                                           {kRtaNetmask, bsdIn("255.0.0.0")}});
  cut.resize(92 + 16 + 4);
  cut[0] = static_cast<uint8_t>(cut.size());
  const Bytes twoAddresses = routeMessage(kRtmAdd, 1, 0, {{kRtaDst, bsdIn("10.0.0.0")}, {kRtaGateway, bsdIn("192.0.2.1")}});
  const Bytes addr = addressMessage(kRtmNewAddr, 1, 0, {});
  const Bytes addr19(addr.begin(), addr.begin() + 19);
  Bytes shortLength = route;  // a length field below the header the bytes hold
  shortLength[0] = 50;
  const Bytes link = linkMessage(1, 0x1);
  const Bytes link111(link.begin(), link.begin() + 111);

  struct Case {
    const char* what;
    std::function<void()> fn;
    uint32_t status;
    std::string text;
  } cases[] = {
      {"type of 3 bytes", [&] { at(three).type(); }, 0x80000009, "PF_ROUTE message type not present in 3 bytes."},
      {"length of 1 byte", [&] { RoutingMessage(three.data(), 1).length(); }, 0x80000009,
       "PF_ROUTE message length not present in 1 bytes."},
      {"interface info as a route", [&] { RouteMessage{at(ifinfo)}; }, 0x80000023, "Message type 14 not not understood."},
      {"route as an address message", [&] { InterfaceMessage{at(route)}; }, 0x80000023,
       "Message type 1 not not understood."},
      {"91-byte route message", [&] { RouteMessage{at(short91)}; }, 0x80000007,
       "The route messages size, 91, is not big enough to contain the 92-byte header."},
      {"length 200 in 150 bytes", [&] { RouteMessage{at(long200)}; }, 0x80000007,
       "The route message size, 150, is not big enough to contain the 200-byte message."},
      {"length below the header", [&] { RouteMessage{at(shortLength)}; }, 0x80000007,
       "The route messages size, 50, is not big enough to contain the 92-byte header."},
      {"address area ends inside the second address", [&] { RouteMessage{at(cut)}; }, 0x80000007,
       "A 4 byte buffer is not big enough for a 16 byte address."},
      {"19-byte address message", [&] { InterfaceMessage{at(addr19)}; }, 0x80000007,
       "The interface messages size, 19, is not big enough to contain the 20-byte header."},
      {"address message as a link", [&] { LinkMessage{at(addr)}; }, 0x80000023, "Message type 12 not not understood."},
      {"111-byte link message", [&] { LinkMessage{at(link111)}; }, 0x80000007,
       "The link messages size, 111, is not big enough to contain the 112-byte header."},
      {"missing address bit", [&] { RouteMessage(at(twoAddresses)).address(kRtaNetmask); }, 0x80000009,
       "Address4, not present in the address set, 3."},
      {"negative size", [&] { SockAddrView::check(three.data(), -1); }, 0x80000006,
       "A negative buffer size, -1, is not allowed."},
      {"null address", [&] { SockAddrView::check(nullptr, 4); }, 0x80000006, "A null address pointer is not allowed."},
      {"family of an absent address", [&] { SockAddrView().family(); }, 0x80000009, "Address family is not present."},
  };
  for (const Case& c : cases) {
    const auto [status, text] = thrown(c.fn);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(text, c.text) << c.what;
  }
}

TEST(RoutingMessageTest, AddressesAreSteppedAtTheirPaddedLengths) {
  // A zero-length address still occupies 4 bytes; a 5-byte one 8.
  Bytes area = {0, 0, 0, 0, 5, 0, 0, 0, 0xff, 0, 0, 0};
  const Bytes gw = bsdIn("192.0.2.1");
  area.insert(area.end(), gw.begin(), gw.end());
  SockAddrView a = SockAddrView::check(area.data(), static_cast<int64_t>(area.size()));
  EXPECT_EQ(a.length(), 0);
  EXPECT_EQ(a.paddedLength(), 4);
  a = a.next();
  EXPECT_EQ(a.length(), 5);
  EXPECT_EQ(a.paddedLength(), 8);
  a = a.next();
  EXPECT_EQ(a.data(), area.data() + 12);
  EXPECT_EQ(a.toString(), "192.0.2.1");
  // Past the end: an empty, unbounded view that reads nothing.
  a = a.next();
  EXPECT_EQ(a.size(), 0);
  EXPECT_FALSE(a.isPresent());
  EXPECT_EQ(a.toString(), "(no address)");
}

TEST(RoutingMessageTest, StorageCopyIsZeroFilledAndMarked) {
  const Bytes mask = {5, 0, 0, 0, 0xff};
  const SockAddrView::Storage s = SockAddrView::check(mask.data(), 5).toStorage();
  EXPECT_EQ(s.bytes[0], 128);
  EXPECT_EQ(s.bytes[4], 0xff);
  for (int i = 5; i < 128; ++i) ASSERT_EQ(s.bytes[i], 0) << i;
}

TEST(RoutingMessageTest, SocketAddressTexts) {
  const Bytes link = bsdLink(7);
  const Bytes mask = {5, 0, 0, 0, 0xff};
  const Bytes unnamed = {4, 19, 0xab, 0xcd};
  const Bytes tiny = {1};
  const Bytes v6 = bsdIn6("fe80::1", 5);
  struct Case {
    const Bytes* bytes;
    std::string prefix;
    std::string text;
  } cases[] = {
      {&link, "", "link#7"},
      {&mask, "", "<family=UNSPEC;len=5;addr=00 00 ff>"},
      {&mask, "AF_", "<family=AF_UNSPEC;len=5;addr=00 00 ff>"},
      {&unnamed, "AF_", "<family=19;len=4;addr=ab cd>"},
      {&tiny, "", "<len=1>"},
      {&v6, "", "fe80::1"},  // written without its scope id
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SockAddrView::check(c.bytes->data(), static_cast<int64_t>(c.bytes->size())).toString(c.prefix), c.text);
  }
  EXPECT_EQ(SockAddrView().toString(), "(no address)");
}

TEST(RoutingMessageTest, NameTables) {
  EXPECT_EQ(messageTypeName(1, "RTM_"), "RTM_ADD");
  EXPECT_EQ(messageTypeName(13), "DELADDR");
  EXPECT_EQ(messageTypeName(20), "GET2");
  EXPECT_EQ(messageTypeName(17, "RTM_"), "0x11");
  EXPECT_EQ(addressFamilyName(30, "AF_"), "AF_INET6");
  EXPECT_EQ(addressFamilyName(38), "UTUN");
  EXPECT_EQ(addressFamilyName(19, "AF_"), "19");
  EXPECT_EQ(routeAddressName(0x80, "RTA_"), "RTA_BRD");
  EXPECT_EQ(routeAddressName(0x100), "0x100");
  EXPECT_EQ(routeFlagName(0x40000000, "RTF_"), "RTF_GLOBAL");
  EXPECT_EQ(routeFlagName(0x80000, "RTF_"), "0x80000");
  EXPECT_EQ(routeFlagsText(0x1 | 0x800 | 0x80000000u, ","), "UP,STATIC,0x80000000");
  EXPECT_EQ(routeFlagsText(0x80000 | 0x80000000u, ", ", "RTF_"), "0x80080000");
  EXPECT_EQ(routeFlagsText(0x3, " ", "RTF_"), "RTF_UP RTF_GATEWAY");
  EXPECT_EQ(routeFlagsText(0, ","), "");
  EXPECT_EQ(interfaceIndexName(1), "lo");
  EXPECT_EQ(interfaceIndexName(kNoSuchIndex), "0x7777");
}

TEST(RoutingMessageTest, RouteMessageTexts) {
  struct Case {
    const char* what;
    Bytes message;
    std::string prefix;
    std::string text;
  } cases[] = {
      {"IPv4 network route",
       routeMessage(kRtmAdd, kNoSuchIndex, 0x803,
                    {{kRtaDst, bsdIn("10.0.0.0")}, {kRtaGateway, bsdIn("192.0.2.1")}, {kRtaNetmask, bsdIn("255.0.0.0")}}),
       "", "ADD         10.0.0.0/ 8 -->        192.0.2.1   0x7777 <UP,GATEWAY,STATIC>"},
      {"IPv4 host route without netmask",
       routeMessage(kRtmGet, 1, 0x5, {{kRtaDst, bsdIn("127.0.0.1")}, {kRtaGateway, bsdIn("127.0.0.1")}}), "RTM_",
       "RTM_GET        127.0.0.1/32 -->        127.0.0.1       lo <UP,HOST>"},
      {"IPv4 network route without netmask", routeMessage(kRtmDelete, 1, 0x1, {{kRtaDst, bsdIn("0.0.0.0")}}), "",
       "DELETE          0.0.0.0/ 0 --> " + std::string(16, ' ') + "       lo <UP>"},
      {"IPv6 route through a link-local gateway",
       routeMessage(kRtmGet, kNoSuchIndex, 0x3,
                    {{kRtaDst, bsdIn6("2001:db8::")}, {kRtaGateway, bsdIn6("fe80::1", 9)},
                     {kRtaNetmask, bsdIn6("ffff:ffff::")}}),
       "",
       "GET                               2001:db8::/ 32 -->                                  fe80::1   0x7777 <UP,GATEWAY>"},
      {"interface route with a link-level gateway",
       routeMessage(kRtmAdd, kNoSuchIndex, 0x1,
                    {{kRtaDst, bsdIn("192.0.2.0")}, {kRtaGateway, bsdLink(7)}, {kRtaNetmask, bsdIn("255.255.255.0")}}),
       "", "ADD        192.0.2.0/24 -->           link#7   0x7777 <UP>"},
      {"no destination: the address set", routeMessage(kRtmAdd, 0, 0, {{kRtaGateway, bsdIn("192.0.2.1")}}), "",
       "ADD GATEWAY: 192.0.2.1  <>"},  // the separator space comes before the empty interface name
      {"no addresses at all", routeMessage(kRtmDelete, kNoSuchIndex, 0x1, {}), "", "DELETE 0x7777 <UP>"},
      {"interface from the link-level interface address",
       routeMessage(kRtmAdd, 0, 0x1, {{kRtaGateway, bsdIn("192.0.2.1")}, {kRtaIfp, bsdLink(1)}}), "",
       "ADD GATEWAY: 192.0.2.1, IFP: link#1 lo <UP>"},
  };
  for (const Case& c : cases) {
    const RouteMessage m{at(c.message)};
    EXPECT_EQ(m.toString(c.prefix), c.text) << c.what;
  }
}

TEST(RoutingMessageTest, InterfaceMessageTexts) {
  struct Case {
    const char* what;
    Bytes message;
    std::string text;
  } cases[] = {
      {"IPv4 address with netmask",
       addressMessage(kRtmNewAddr, 1, 0x1,
                      {{kRtaNetmask, bsdIn("255.255.255.0")}, {kRtaIfp, bsdLink(1)}, {kRtaIfa, bsdIn("192.0.2.5")},
                       {0x80, bsdIn("192.0.2.255")}}),
       "NEWADDR        192.0.2.5/24       lo <UP>"},
      {"IPv6 address without netmask", addressMessage(kRtmDelAddr, kNoSuchIndex, 0, {{kRtaIfa, bsdIn6("2001:db8::5")}}),
       "DELADDR                              2001:db8::5       0x7777 <>"},
      {"IPv6 address with netmask",
       addressMessage(kRtmNewAddr, 1, 0x1, {{kRtaNetmask, bsdIn6("ffff:ffff:ffff:ffff::")}, {kRtaIfa, bsdIn6("2001:db8::5")}}),
       "NEWADDR                              2001:db8::5/ 64       lo <UP>"},
      {"netmask of another family counts as 0",
       addressMessage(kRtmNewAddr, 1, 0, {{kRtaNetmask, Bytes{8, 0, 0, 0, 255, 255, 0, 0}}, {kRtaIfa, bsdIn("10.0.0.1")}}),
       "NEWADDR         10.0.0.1/ 0       lo <>"},
      {"no interface address: the address set", addressMessage(kRtmNewAddr, 1, 0, {{kRtaIfp, bsdLink(1)}}),
       "NEWADDR IFP: link#1 lo <>"},
  };
  for (const Case& c : cases) {
    const InterfaceMessage m{at(c.message)};
    EXPECT_EQ(m.toString(), c.text) << c.what;
  }
}

// A link message says which interface changed and what its flags are now:
// administratively down (no UP), or up without its carrier (no RUNNING).
TEST(RoutingMessageTest, LinkMessages) {
  struct Case {
    const char* what;
    Bytes message;
    std::string text;
  } cases[] = {
      {"up and running", linkMessage(1, 0x8041), "IFINFO       lo <UP,RUNNING,MULTICAST>"},
      {"carrier lost", linkMessage(kNoSuchIndex, 0x3), "IFINFO   0x7777 <UP,BROADCAST>"},
      {"set down", linkMessage(kNoSuchIndex, 0x40), "IFINFO   0x7777 <RUNNING>"},
      {"unnamed flags", linkMessage(kNoSuchIndex, 0x30020), "IFINFO   0x7777 <0x30020>"},
  };
  for (const Case& c : cases) {
    const LinkMessage m{at(c.message)};
    EXPECT_EQ(m.type(), kRtmIfInfo) << c.what;
    EXPECT_EQ(m.toString(), c.text) << c.what;
  }
  const Bytes up = linkMessage(9, 0x41);
  const LinkMessage m{at(up)};
  EXPECT_EQ(m.interfaceIndex(), 9);
  EXPECT_EQ(m.flags(), 0x41);
}

TEST(RoutingMessageTest, AccessorsOfValidatedMessages) {
  const Bytes r = routeMessage(kRtmAdd, 12, 0x803,
                               {{kRtaDst, bsdIn6("2001:db8::")}, {kRtaGateway, bsdIn6("fe80::1", 12)},
                                {kRtaNetmask, bsdIn6("ffff::")}});
  const RouteMessage m{at(r)};
  EXPECT_EQ(m.type(), kRtmAdd);
  EXPECT_EQ(m.interfaceIndex(), 12);
  EXPECT_EQ(m.flags(), 0x803);
  EXPECT_EQ(m.addressBits(), 0x7);
  EXPECT_TRUE(m.hasInetDestination());
  EXPECT_EQ(m.address(kRtaGateway).data(), r.data() + 92 + 28);
  EXPECT_EQ(m.address(kRtaNetmask).data(), r.data() + 92 + 56);

  const Bytes linkDestination = routeMessage(kRtmAdd, 1, 0, {{kRtaDst, bsdLink(3)}});
  EXPECT_FALSE(RouteMessage{at(linkDestination)}.hasInetDestination());
  const Bytes noDestination = routeMessage(kRtmAdd, 1, 0, {{kRtaGateway, bsdIn("10.0.0.1")}});
  EXPECT_FALSE(RouteMessage{at(noDestination)}.hasInetDestination());

  const Bytes withAddress = addressMessage(kRtmDelAddr, 9, 0x1, {{kRtaIfp, bsdLink(9)}, {kRtaIfa, bsdIn("10.0.0.9")}});
  const InterfaceMessage a{at(withAddress)};
  EXPECT_EQ(a.type(), kRtmDelAddr);
  EXPECT_EQ(a.interfaceIndex(), 9);
  EXPECT_EQ(a.flags(), 0x1);
  EXPECT_TRUE(a.hasInetAddress());
  const Bytes withoutAddress = addressMessage(kRtmNewAddr, 9, 0, {{kRtaIfp, bsdLink(9)}});
  EXPECT_FALSE(InterfaceMessage{at(withoutAddress)}.hasInetAddress());
}

TEST(RoutingMessageTest, WalkOverABufferEndsOnDamagedLengths) {
  const Bytes first = routeMessage(kRtmGet, 1, 1, {{kRtaDst, bsdIn("10.0.0.0")}});
  Bytes zeroLength = routeMessage(kRtmGet, 1, 1, {});
  zeroLength[0] = zeroLength[1] = 0;
  const Bytes buffer = krv::testing::concat({first, zeroLength, first});
  RoutingMessage m = at(buffer);
  int steps = 0;
  while (m.size() >= 4 && steps < 10) {
    m = m.next();
    ++steps;
  }
  EXPECT_EQ(steps, 2);  // the first message, then the zero length jumps to the end
  EXPECT_TRUE(m.atEnd());

  // A length beyond the bytes advances by what is there.
  Bytes over = first;
  over[0] = 0xff;
  EXPECT_TRUE(at(over).next().atEnd());
}

TEST(RoutingMessageTest, AddressSetText) {
  const Bytes area = krv::testing::concat({bsdIn("10.0.0.1"), bsdLink(4), Bytes{0, 0, 0, 0}});
  EXPECT_EQ(routeAddressSetText(0x1 | 0x2 | 0x100, area.data(), static_cast<int64_t>(area.size()), "; "),
            "DST: 10.0.0.1; GATEWAY: link#4; 0x100: <len=0>");
  EXPECT_EQ(routeAddressSetText(0, nullptr, 0, ", "), "");
}

}  // namespace
