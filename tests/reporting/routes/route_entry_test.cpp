// KRVRouteEntry from route messages built byte by byte (the BSD layouts of
// tests/fixtures/routing_message_builder.h): the routing texts of
// destinations and gateways, the flag letters, and malformed messages.
#include "reporting/routes/krv_route_entry.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>

#include "tests/fixtures/routing_message_builder.h"

namespace krv::reporting {
namespace {

using testing::AddressList;
using testing::Bytes;
using testing::bsdIn;
using testing::bsdIn6;
using testing::bsdLink;
using testing::routeMessage;

constexpr int32_t kDst = 0x1, kGateway = 0x2, kNetmask = 0x4;
constexpr int32_t kUp = 0x1, kGatewayFlag = 0x2, kHost = 0x4;
constexpr uint8_t kGet = 4;

std::shared_ptr<KRVRouteEntry> entryOf(const Bytes& message) {
  return KRVRouteEntry::initWithRoute(message.data(), message.size());
}

// A socket address of `length` bytes with family `family` and the given
// bytes from its third on.
Bytes sockaddrOf(uint8_t length, uint8_t family, std::initializer_list<uint8_t> data) {
  Bytes b(length, 0);
  b[0] = length;
  b[1] = family;
  size_t i = 2;
  for (uint8_t d : data) b.at(i++) = d;
  return b;
}

Bytes linkNamed(uint16_t index, const std::string& name, std::initializer_list<uint8_t> address) {
  Bytes b = bsdLink(index);
  b[5] = static_cast<uint8_t>(name.size());
  b[6] = static_cast<uint8_t>(address.size());
  std::memcpy(&b[8], name.data(), name.size());
  size_t i = 8 + name.size();
  for (uint8_t a : address) b.at(i++) = a;
  return b;
}

TEST(KRVRouteEntryTest, DestinationAndGatewayTexts) {
  const Bytes zeroLengthMask;  // occupies 4 bytes, length byte 0
  Bytes ipv6LinkLocal = bsdIn6("fe80:1::");  // the kernel's embedded zone 1 (loopback)
  const struct {
    const char* what;
    AddressList addresses;
    int32_t flags;
    std::string destination;
    std::string gateway;
  } cases[] = {
      {"default IPv4 route", {{kDst, bsdIn("0.0.0.0")}, {kGateway, bsdIn("192.168.1.254")}, {kNetmask, zeroLengthMask}},
       kUp | kGatewayFlag, "default", "192.168.1.254"},
      {"0.0.0.0 without a netmask", {{kDst, bsdIn("0.0.0.0")}}, kUp, "0", ""},
      {"host route", {{kDst, bsdIn("192.168.1.1")}, {kGateway, bsdLink(5)}}, kUp | kHost, "192.168.1.1", "link#5"},
      {"/25", {{kDst, bsdIn("192.168.1.0")}, {kNetmask, bsdIn("255.255.255.128")}}, kUp, "192.168.1/25", ""},
      {"class mask", {{kDst, bsdIn("10.0.0.0")}, {kNetmask, bsdIn("255.0.0.0")}}, kUp, "10", ""},
      {"short netmask", {{kDst, bsdIn("10.1.0.0")}, {kNetmask, sockaddrOf(6, 2, {0, 0, 255, 255})}}, kUp, "10.1/16",
       ""},
      {"172.16/12", {{kDst, bsdIn("172.16.0.0")}, {kNetmask, bsdIn("255.240.0.0")}}, kUp, "172.16/12", ""},
      {"multicast", {{kDst, bsdIn("224.0.0.0")}, {kNetmask, bsdIn("240.0.0.0")}}, kUp, "224.0.0/4", ""},
      {"non-contiguous mask that fits", {{kDst, bsdIn("10.1.2.0")}, {kNetmask, bsdIn("0.0.240.240")}}, kUp,
       "10.1.2&0xf0f0", ""},
      {"non-contiguous mask that does not fit", {{kDst, bsdIn("10.1.2.0")}, {kNetmask, bsdIn("255.0.255.0")}}, kUp,
       "10.1.2", ""},
      {"IPv6 default", {{kDst, bsdIn6("::")}, {kGateway, bsdIn6("2001:db8::1")}, {kNetmask, bsdIn6("::")}},
       kUp | kGatewayFlag, "default", "2001:db8::1"},
      {"IPv6 host", {{kDst, bsdIn6("::1")}, {kGateway, bsdLink(1)}}, kUp | kHost, "::1", "link#1"},
      {"IPv6 link-local network", {{kDst, ipv6LinkLocal}, {kNetmask, bsdIn6("ffff:ffff:ffff:ffff::")}}, kUp,
       "fe80::%lo/64", ""},
      {"IPv6 link-local network with its scope identifier",
       {{kDst, bsdIn6("fe80::", 1)}, {kNetmask, bsdIn6("ffff:ffff:ffff:ffff::")}}, kUp, "fe80::%lo/64", ""},
      {"IPv6 link-local host with its scope identifier", {{kDst, bsdIn6("fe80::1", 1)}, {kGateway, bsdLink(1)}},
       kUp | kHost, "fe80::1%lo", "link#1"},
      {"IPv6 without a mask", {{kDst, bsdIn6("2001:db8::")}}, kUp, "2001:db8::/128", ""},
      {"illegal IPv6 mask byte", {{kDst, bsdIn6("2001:db8::")}, {kNetmask, bsdIn6("ffff:7f00::")}}, kUp,
       "2001:db8::/16", ""},
      {"named link gateway", {{kDst, bsdIn("10.2.0.0")}, {kGateway, linkNamed(4, "en0", {0x00, 0x1c, 0x42, 0xa3, 5, 6})}},
       kUp, "10.2", "en0:0.1c.42.a3.5.6"},
      {"other family", {{kDst, sockaddrOf(20, 99, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14,
                                                  0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b})}},
       kUp, "(99) 0a0b 0c0d 0e0f 1011 1213 1415 1617 1819 1a1b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto entry = entryOf(routeMessage(kGet, 1, c.flags, c.addresses));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->destinationAddress(), c.destination);
    EXPECT_EQ(entry->gateway(), c.gateway);
    EXPECT_EQ(entry->flags(), static_cast<uint64_t>(c.flags));
  }
}

TEST(KRVRouteEntryTest, FlagLettersAndInterfaceName) {
  const struct {
    int32_t flags;
    uint64_t widened;
    const char* letters;
  } cases[] = {
      {0x1000803, 0x1000803, "UGSI"},
      {0x807, 0x807, "UGHS"},
      {0, 0, ""},
      {0x200000, 0x200000, ""},  // a flag without a letter
      {static_cast<int32_t>(0x80030001u), 0xffffffff80030001ull, "UcW"},
  };
  for (const auto& c : cases) {
    const auto entry = entryOf(routeMessage(kGet, 1, c.flags, {{kDst, bsdIn("10.0.0.0")}}));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->flags(), c.widened);
    EXPECT_EQ(entry->flagsString(), c.letters) << std::hex << c.flags;
  }
  char loopback[IF_NAMESIZE] = {};
  ASSERT_NE(if_indextoname(1, loopback), nullptr);
  EXPECT_EQ(entryOf(routeMessage(kGet, 1, kUp, {{kDst, bsdIn("10.0.0.0")}}))->interfaceName(), loopback);
  EXPECT_EQ(entryOf(routeMessage(kGet, 60000, kUp, {{kDst, bsdIn("10.0.0.0")}}))->interfaceName(), "");
}

TEST(KRVRouteEntryTest, NoMessageAndMalformedMessages) {
  const auto empty = KRVRouteEntry::initWithRoute(nullptr, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->destinationAddress(), "");
  EXPECT_EQ(empty->gateway(), "");
  EXPECT_EQ(empty->interfaceName(), "");
  EXPECT_EQ(empty->flags(), 0u);

  const Bytes good = routeMessage(kGet, 1, kUp, {{kDst, bsdIn("10.0.0.0")}, {kGateway, bsdIn("10.0.0.1")}});
  ASSERT_TRUE(entryOf(good));
  // Every shorter view of the message is refused: its length field or an
  // address claims more than is there.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(KRVRouteEntry::initWithRoute(good.data(), n)) << n;
  // An address that claims more than the message holds is absent, and so is
  // every address after it.
  Bytes longAddress = good;
  longAddress[92] = 200;
  const auto partial = entryOf(longAddress);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->destinationAddress(), "");
  EXPECT_EQ(partial->gateway(), "");
  Bytes longGateway = good;
  longGateway[108] = 17;  // the gateway runs one byte past the end
  const auto noGateway = entryOf(longGateway);
  ASSERT_TRUE(noGateway);
  EXPECT_EQ(noGateway->destinationAddress(), "10");
  EXPECT_EQ(noGateway->gateway(), "");
  Bytes wrongType = good;
  wrongType[3] = 12;  // an address message
  EXPECT_FALSE(entryOf(wrongType));
}

}  // namespace
}  // namespace krv::reporting
