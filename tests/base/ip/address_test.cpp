#include "base/ip/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/heap.h"
#include "tests/fixtures/engine_test.h"
#include "tests/base/ip/net_values.h"

namespace {

using Net = tagSIL_NETADDRESS_GENERIC;
using krv::testing::v4;
using krv::testing::v6;

uint32_t ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

TEST(AddressTest, RecordLayout) {
  Net n = v4("10.1.2.3", 24, 80);
  EXPECT_EQ(n.raw[0] | n.raw[1] << 8, 2);
  EXPECT_EQ(n.raw[2], 0);  // port 80 in network order
  EXPECT_EQ(n.raw[3], 80);
  EXPECT_EQ(n.raw[4], 10);
  EXPECT_EQ(n.raw[8], 24);  // the prefix length is the ninth byte of an IPv4 net address
  Net m = v6("2001:db8::1", 64);
  EXPECT_EQ(m.raw[0] | m.raw[1] << 8, 23);
  EXPECT_EQ(m.raw[4], 0x20);
  EXPECT_EQ(m.raw[28], 64);
  EXPECT_EQ(silFamily(kSilAddressIpv6Any), 23);
  EXPECT_EQ(silFamily(kSilSockAddressIpv4Any), 2);
  EXPECT_EQ(silFamily(kSilAddressEmpty), 0);
}

TEST(AddressTest, NetFromRecordsKeepsOrDropsPortScopeAndFlow) {
  SilSockAddress s{};
  s.m_address.ipv6.addr_family = kSilFamilyIpv6;
  s.m_address.ipv6.port = htons(443);
  s.m_address.ipv6.addr[15] = 1;
  s.m_address.ipv6.scope_id = 4;
  s.m_address.ipv6.flow_info = 0x12345;
  const Net fromSock = silNetFromSockAddress(&s);
  EXPECT_EQ(silNetPort(&fromSock), 443);
  EXPECT_EQ(fromSock.ipv6.address.scope_id, 4u);
  EXPECT_EQ(fromSock.ipv6.address.flow_info, 0x12345u);
  EXPECT_EQ(silNetPrefixLength(fromSock), 128);

  const SilAddress a = silSockAddressWithoutPort(&s);
  EXPECT_EQ(a.m_address.ipv6.pad, 0);
  EXPECT_EQ(a.m_address.ipv6.scope_id, 4u);
  const Net fromAddress = silNetFromAddress(&a);
  EXPECT_EQ(silNetPort(&fromAddress), 0);
  EXPECT_EQ(fromAddress.ipv6.address.flow_info, 0u);
  EXPECT_EQ(fromAddress.ipv6.address.scope_id, 4u);
  EXPECT_EQ(silNetPrefixLength(fromAddress), 128);

  SilSockAddress other{};
  other.m_address.ipv4.addr_family = 7;
  EXPECT_EQ(silFamily(silNetFromSockAddress(&other)), 0);
  EXPECT_EQ(silFamily(silNetFromAddress(nullptr)), 0);
  EXPECT_EQ(silFamily(silNetFromSockAddress(nullptr)), 0);

  const SilSockAddress back = toSockAddrRecord(&fromSock);
  EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);
  Net odd{};
  odd.ipv4.address.addr_family = 30;
  const SilSockAddress none = toSockAddrRecord(&odd);
  EXPECT_EQ(std::memcmp(&none, &kSilSockAddressEmpty, sizeof none), 0);
}

TEST(AddressTest, CopiesAndConstructors) {
  Net src = v4("1.2.3.4", 16, 9);
  std::memset(src.raw + 12, 0xAB, 20);  // bytes beyond an IPv4 net address are not copied
  const Net copy = silNetCopy(&src);
  EXPECT_EQ(std::memcmp(copy.raw, src.raw, 12), 0);
  for (int i = 12; i < 32; ++i) ASSERT_EQ(copy.raw[i], 0);
  EXPECT_EQ(silFamily(silNetCopy(nullptr)), 0);

  Net init{};
  EXPECT_EQ(silNetInit(23, 53, &init), kStatusSuccess);
  EXPECT_EQ(silNetPort(&init), 53);
  EXPECT_EQ(silNetPrefixLength(init), 0);
  EXPECT_EQ(silNetInit(5, 53, &init), kStatusInvalidArg);
  EXPECT_EQ(silFamily(init), 0);

  const Net any = silNetAny(2, 80);
  EXPECT_EQ(silNetPort(&any), 80);
  EXPECT_EQ(silNetPrefixLength(any), 32);
  EXPECT_EQ(silFamily(silNetAny(9, 80)), 0);

  SilAddress withPort{};
  const SilAddress plain = silSockAddressWithoutPort(&src);
  EXPECT_EQ(silAddressWithPort(&plain, 8080, &withPort), kStatusSuccess);
  EXPECT_EQ(ntohs(withPort.m_address.ipv4.pad), 8080);
  EXPECT_EQ(silAddressWithPort(nullptr, 1, &withPort), kStatusInvalidArg);
  EXPECT_EQ(silFamily(withPort), 0);

  Net s = v4("1.2.3.4");
  EXPECT_EQ(silSetPort(&s, 65535), kStatusSuccess);
  EXPECT_EQ(silNetPort(&s), 65535);
  Net none{};
  EXPECT_EQ(silSetPort(&none, 1), kStatusInvalidArg);
  EXPECT_EQ(silNetPort(&none), 0);
  EXPECT_EQ(silNetPort(static_cast<const Net*>(nullptr)), 0);

  const Net masked = silNetIpv4WithMask(ipv4("10.0.0.0"), ipv4("255.255.240.0"));
  EXPECT_EQ(silNetPrefixLength(masked), 20);
  const uint8_t mask[16] = {0xff, 0xff, 0xff, 0x80};
  EXPECT_EQ(silNetPrefixLength(silNetIpv6WithMask(nullptr, mask)), 25);
  const uint8_t badMask[16] = {0xff, 0x7f};
  EXPECT_EQ(silNetPrefixLength(silNetIpv6WithMask(nullptr, badMask)), 8);
}

TEST(AddressTest, PrefixLengthChangeCapsAndDoesNotMask) {
  EXPECT_EQ(silNetPrefixLength(silNetWithPrefixLength(v4("10.1.2.3"), 40)), 32);
  EXPECT_EQ(silNetPrefixLength(silNetWithPrefixLength(v6("::1"), 200)), 128);
  const Net n = silNetWithPrefixLength(v4("10.1.2.3"), 24);
  EXPECT_TRUE(silNetEqual(&n, &(const Net&)v4("10.1.2.3", 24)));
  EXPECT_EQ(silFamily(silNetWithPrefixLength(Net{}, 8)), 0);
}

TEST(AddressTest, EqualityTable) {
  struct Case {
    Net a;
    Net b;
    bool equal;
  };
  const Case cases[] = {
      {v4("10.0.0.1", 32, 80), v4("10.0.0.1", 32, 80), true},
      {v4("10.0.0.1", 32, 80), v4("10.0.0.1", 32, 81), false},
      {v4("10.0.0.1", 24), v4("10.0.0.1", 32), false},
      {v4("10.0.0.1"), v4("10.0.0.2"), false},
      {v6("fe80::1", 128, 0, 4), v6("fe80::1", 128, 0, 0), true},
      {v6("fe80::1", 128, 0, 4), v6("fe80::1", 128, 0, 5), false},
      {v6("fe80::1", 128, 1), v6("fe80::1", 128, 2), false},
      {v6("fe80::1", 64), v6("fe80::1", 128), false},
      {v6("::"), v4("0.0.0.0"), false},
      {Net{}, Net{}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(silNetEqual(&cases[i].a, &cases[i].b), cases[i].equal) << "case " << i;
    EXPECT_EQ(silNetNotEqual(&cases[i].a, &cases[i].b), !cases[i].equal) << "case " << i;
  }
  const Net a = v4("1.1.1.1");
  EXPECT_FALSE(silNetEqual(nullptr, &a));
  EXPECT_TRUE(silNetNotEqual(nullptr, &a));
}

TEST(AddressTest, MasksAndPrefixLengths) {
  struct MaskCase {
    const char* mask;
    uint8_t length;
  };
  const MaskCase masks[] = {
      {"255.255.255.255", 32}, {"255.255.255.0", 24}, {"255.0.255.0", 24},  // non-contiguous is not refused
      {"128.0.0.0", 1},        {"0.0.0.0", 0},         {"255.255.255.254", 31},
  };
  for (const MaskCase& c : masks) {
    uint8_t length = 99;
    EXPECT_EQ(silMaskToPrefixLength(ipv4(c.mask), &length), kStatusSuccess);
    EXPECT_EQ(length, c.length) << c.mask;
  }
  EXPECT_EQ(silMaskToPrefixLength(0, nullptr), kStatusInvalidArg);

  uint32_t mask = 1;
  EXPECT_EQ(silPrefixLengthToMask(20, &mask), kStatusSuccess);
  EXPECT_EQ(mask, ipv4("255.255.240.0"));
  EXPECT_EQ(silPrefixLengthToMask(0, &mask), kStatusSuccess);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(silPrefixLengthToMask(33, &mask), kStatusInvalidArg);

  uint8_t m6[16];
  EXPECT_EQ(silIpv6PrefixLengthToMask(25, m6), kStatusSuccess);
  const uint8_t want[16] = {0xff, 0xff, 0xff, 0x80};
  EXPECT_EQ(std::memcmp(m6, want, 16), 0);
  EXPECT_EQ(silIpv6PrefixLengthToMask(129, m6), kStatusInvalidArg);

  struct V6Case {
    uint8_t mask[16];
    Status status;
    uint8_t length;
  };
  const V6Case v6masks[] = {
      {{0xff, 0xff, 0xff, 0x80}, kStatusSuccess, 25},
      {{0xff, 0xff, 0x7f}, kStatusInvalidArg, 16},
      {{0xfe, 0xff}, kStatusSuccess, 7},  // bytes after the first non-0xff byte are not looked at
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       kStatusSuccess, 128},
      {{0}, kStatusSuccess, 0},
  };
  for (const V6Case& c : v6masks) {
    uint8_t length = 99;
    EXPECT_EQ(silIpv6MaskToPrefixLength(c.mask, &length), c.status);
    EXPECT_EQ(length, c.length);
  }
}

TEST(AddressTest, NetworkAddress) {
  Net out{};
  EXPECT_EQ(silNetNetworkAddress(&(const Net&)v4("10.1.2.3", 24, 80), &out), kStatusSuccess);
  EXPECT_TRUE(silNetEqual(&out, &(const Net&)v4("10.1.2.0", 24, 80)));
  EXPECT_EQ(silNetNetworkAddress(&(const Net&)v4("10.1.2.3", 33), &out), kStatusInvalidArg);
  const Net n6 = silNetNetworkAddressOf(v6("2001:db8:abcd:12ff::1", 52, 0, 3));
  EXPECT_TRUE(silNetEqual(&n6, &(const Net&)v6("2001:db8:abcd:1000::", 52, 0, 3)));
  EXPECT_EQ(n6.ipv6.address.scope_id, 3u);
  EXPECT_EQ(silNetNetworkAddress(nullptr, &out), kStatusInvalidArg);
  EXPECT_EQ(silFamily(silNetNetworkAddressOf(Net{})), 0);
}

TEST(AddressTest, ContainmentTable) {
  struct Case {
    Net address;
    Net prefix;
    Status inPrefix;
  };
  Net badPrefix = v4("10.0.0.0", 8);
  badPrefix.ipv4.prefix_length = 33;
  Net otherFamily{};
  otherFamily.ipv4.address.addr_family = 30;
  const Case cases[] = {
      {v4("10.1.2.3"), v4("10.1.0.0", 16), kStatusSuccess},
      {v4("10.2.0.1"), v4("10.1.0.0", 16), kStatusFail},
      {v4("10.1.2.3"), v6("::", 0), kStatusFail},  // different families
      {v4("192.0.2.1"), v4("0.0.0.0", 0), kStatusSuccess},
      {v4("10.1.2.3", 8), v4("10.1.2.0", 24), kStatusSuccess},  // the address's own length plays no part
      {v6("2001:db8::5"), v6("2001:db8::", 32), kStatusSuccess},
      {v6("2001:db9::5"), v6("2001:db8::", 32), kStatusFail},
      {v6("2001:db8::5"), v6("2001:db8::", 127), kStatusFail},
      {v6("2001:db8::5"), v6("2001:db8::4", 127), kStatusSuccess},
      {v6("fe80::1", 128, 0, 4), v6("fe80::", 64, 0, 5), kStatusFail},
      {v6("fe80::1", 128, 0, 4), v6("fe80::", 64, 0, 0), kStatusSuccess},
      {v6("::1"), v6("::", 0), kStatusSuccess},
      {v4("10.1.2.3"), badPrefix, kStatusInvalidArg},
      {otherFamily, v4("10.0.0.0", 8), kStatusInvalidArg},
      {v4("10.0.0.1"), otherFamily, kStatusInvalidArg},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(silAddressInPrefix(&cases[i].address, &cases[i].prefix), cases[i].inPrefix) << "case " << i;
  }
  EXPECT_EQ(silAddressInPrefix(nullptr, &cases[0].prefix), kStatusInvalidArg);

  uint8_t length = 0;
  EXPECT_TRUE(silNetPrefixMatch(&(const Net&)v4("10.1.2.3"), &(const Net&)v4("10.1.0.0", 16), &length));
  EXPECT_EQ(length, 16);
  EXPECT_FALSE(silNetPrefixMatch(&(const Net&)v4("10.2.2.3"), &(const Net&)v4("10.1.0.0", 16), &length));
  EXPECT_TRUE(silNetPrefixMatch(&(const Net&)v6("2001:db8::1"), &(const Net&)v6("2001:db8::", 33), &length));
  EXPECT_EQ(length, 33);
  EXPECT_FALSE(silNetPrefixMatch(&(const Net&)v4("10.2.2.3"), &(const Net&)v6("::", 0), &length));
  EXPECT_TRUE(silNetPrefixMatch(nullptr, nullptr, &length));

  // One prefix inside another: containment plus a length not longer than the inner one.
  EXPECT_TRUE(ipPrefixContains(&(const Net&)v4("10.0.0.0", 8), &(const Net&)v4("10.1.0.0", 16)));
  EXPECT_FALSE(ipPrefixContains(&(const Net&)v4("10.1.0.0", 16), &(const Net&)v4("10.0.0.0", 8)));
  EXPECT_TRUE(ipPrefixContains(&(const Net&)v4("10.1.0.0", 16), &(const Net&)v4("10.1.0.0", 16)));
  EXPECT_FALSE(ipPrefixContains(&(const Net&)v4("0.0.0.0", 0), &(const Net&)v6("::", 0)));
  EXPECT_FALSE(ipPrefixContains(nullptr, &(const Net&)v4("10.1.0.0", 16)));
}

TEST(AddressTest, PortBlindComparison) {
  SilSockAddress a{};
  a.m_address.ipv6.addr_family = kSilFamilyIpv6;
  a.m_address.ipv6.addr[0] = 0xfe;
  a.m_address.ipv6.port = htons(1);
  a.m_address.ipv6.flow_info = 7;
  a.m_address.ipv6.scope_id = 3;
  SilSockAddress b = a;
  b.m_address.ipv6.port = htons(2);
  b.m_address.ipv6.flow_info = 8;
  EXPECT_TRUE(sockAddressIpEqual(&a, &b));
  b.m_address.ipv6.scope_id = 0;
  EXPECT_TRUE(sockAddressIpEqual(&a, &b));
  b.m_address.ipv6.scope_id = 4;
  EXPECT_FALSE(sockAddressIpEqual(&a, &b));

  const SilAddress plain = silSockAddressWithoutPort(&a);
  EXPECT_TRUE(sockAddressIpEqual(&plain, &a));
  EXPECT_TRUE(sockAddressIpEqual(&a, &plain));

  SilAddress x{};
  x.m_address.ipv4.addr_family = kSilFamilyIpv4;
  x.m_address.ipv4.addr = ipv4("10.0.0.1");
  SilAddress y = x;
  y.m_address.ipv4.pad = htons(99);
  EXPECT_TRUE(sockAddressIpEqual(&x, &y));
  y.m_address.ipv4.addr = ipv4("10.0.0.2");
  EXPECT_FALSE(sockAddressIpEqual(&x, &y));
  EXPECT_FALSE(sockAddressIpEqual(static_cast<const SilAddress*>(nullptr), &x));
  EXPECT_FALSE(sockAddressIpEqual(&kSilAddressEmpty, &kSilAddressEmpty));
  EXPECT_FALSE(sockAddressIpEqual(&x, &plain));
}

TEST(AddressTest, TypedViews) {
  const Net n = v4("1.2.3.4");
  EXPECT_EQ(silAsIpv4(n).address.addr, ipv4("1.2.3.4"));
  const tagSIL_NETADDRESS_IPV6 none = silAsIpv6(n);
  EXPECT_EQ(none.address.addr_family, 0);
  EXPECT_EQ(none.prefix_length, 0);
  EXPECT_EQ(silAsIpv6(kSilAddressIpv6Any).addr_family, 23);
  EXPECT_EQ(silAsIpv4(kSilSockAddressEmpty).addr_family, 0);
}

TEST(AddressTest, ListEntryCount) {
  EXPECT_EQ(silCountListEntries("", 0), 0u);
  EXPECT_EQ(silCountListEntries("a", 1), 1u);
  EXPECT_EQ(silCountListEntries("a;b;", 4), 3u);
}

class AddressArrayTest : public krv::testing::EngineTest {};

TEST_F(AddressArrayTest, AllocCloneAndFree) {
  SilAddressArray* array = nullptr;
  ASSERT_EQ(silAddressArrayAlloc(3, &array), kStatusSuccess);
  EXPECT_EQ(array->count, 0u);
  EXPECT_GE(heapBytesInUse(utilityHeap()), 4u + 3 * 32);
  array->entries[0] = v4("10.0.0.1");
  array->entries[1] = v6("::1");
  array->count = 2;
  SilAddressArray* clone = nullptr;
  ASSERT_EQ(silAddressArrayClone(array, &clone), kStatusSuccess);
  EXPECT_EQ(clone->count, 2u);
  EXPECT_TRUE(silNetEqual(&clone->entries[1], &array->entries[1]));
  EXPECT_EQ(silAddressArrayAlloc(1, nullptr), kStatusInvalidArg);
  EXPECT_EQ(silAddressArrayClone(nullptr, &clone), kStatusInvalidArg);
  EXPECT_EQ(heapFree(array), kStatusSuccess);
  EXPECT_EQ(heapFree(clone), kStatusSuccess);
}

}  // namespace
