#include "base/packet/ip_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(IpProtocol, Names) {
  struct Case {
    uint8_t number;
    const char* name;
  };
  for (const Case& c : {Case{0, "HOPOPT"}, Case{1, "Icmp"}, Case{2, "Igmp"}, Case{6, "Tcp"}, Case{17, "Udp"},
                        Case{41, "IPv6"}, Case{50, "ESP"}, Case{55, "MOBILE"}, Case{58, "Icmpv6"}, Case{61, "61"},
                        Case{93, "AX.25"}, Case{114, "114"}, Case{132, "SCTP"}, Case{135, "Mobility"},
                        Case{142, "ROHC"}, Case{143, "143"}, Case{255, "255"}}) {
    EXPECT_STREQ(ipProtocolName(c.number), c.name) << int(c.number);
  }
}

TEST(IpProtocol, FromNameIgnoresCaseAndRoundTrips) {
  EXPECT_EQ(ipProtocolFromName("udp"), 17);
  EXPECT_EQ(ipProtocolFromName("UDP"), 17);
  EXPECT_EQ(ipProtocolFromName("Udp"), 17);
  EXPECT_EQ(ipProtocolFromName("143"), 143);
  EXPECT_EQ(ipProtocolFromName(""), 0);
  EXPECT_EQ(ipProtocolFromName(nullptr), 0);
  EXPECT_EQ(ipProtocolFromName("no-such-protocol"), 0);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(ipProtocolFromName(ipProtocolName(static_cast<uint8_t>(i))), i) << ipProtocolName(i);
  }
}

TEST(IpProtocol, PrefixToMask) {
  EXPECT_EQ(ipv4PrefixToMask(0), 0u);
  EXPECT_EQ(ipv4PrefixToMask(33), 0u);
  EXPECT_EQ(ipv4PrefixToMask(1), htonl(0x80000000u));
  EXPECT_EQ(ipv4PrefixToMask(24), htonl(0xFFFFFF00u));
  EXPECT_EQ(ipv4PrefixToMask(32), 0xFFFFFFFFu);
}

}  // namespace
