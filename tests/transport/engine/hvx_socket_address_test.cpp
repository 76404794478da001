// How the socket manager compares addresses, and its address map.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "transport/engine/hvx_socket_manager.h"

namespace hvx_socket_address_test {

using namespace krv::hvx;

SilSockAddress ipv6(const char* text, uint32_t scope, uint16_t port) {
  SilSockAddress a{};
  a.m_address.ipv6.addr_family = kSilFamilyIpv6;
  inet_pton(AF_INET6, text, a.m_address.ipv6.addr);
  a.m_address.ipv6.scope_id = scope;
  a.m_address.ipv6.port = htons(port);
  return a;
}

TEST(HvxSocketAddressTest, ScopeZeroMatchesAnyScopeAndPortsAreNeverCompared) {
  EXPECT_TRUE(hvxSocketAddressMatch(ipv6("fe80::1", 0, 1), ipv6("fe80::1", 7, 2)));
  EXPECT_TRUE(hvxSocketAddressMatch(ipv6("fe80::1", 7, 1), ipv6("fe80::1", 0, 1)));
  EXPECT_TRUE(hvxSocketAddressMatch(ipv6("fe80::1", 7, 1), ipv6("fe80::1", 7, 9)));
  EXPECT_FALSE(hvxSocketAddressMatch(ipv6("fe80::1", 7, 1), ipv6("fe80::1", 8, 1)));
  EXPECT_FALSE(hvxSocketAddressMatch(ipv6("fe80::1", 0, 1), ipv6("fe80::2", 0, 1)));
  SilSockAddress v4{};
  v4.m_address.ipv4.addr_family = kSilFamilyIpv4;
  EXPECT_FALSE(hvxSocketAddressMatch(v4, ipv6("::", 0, 0)));
}

TEST(HvxSocketAddressTest, AddressMapRefusesDuplicatesAndGivesBackTheId) {
  const SilSockAddress key = ipv6("fd00::5", 0, 4000);
  EXPECT_LT(hvxAddressMapBucket(&key), 32u);
  const uint32_t before = hvxAddressMapCount();
  ASSERT_EQ(hvxAddressMapAdd(&key, 17), kStatusSuccess);
  EXPECT_EQ(hvxAddressMapAdd(&key, 18), kStatusAlreadyExists);
  EXPECT_TRUE(hvxAddressMapContains(&key));
  const SilSockAddress otherPort = ipv6("fd00::5", 0, 4001);
  EXPECT_FALSE(hvxAddressMapContains(&otherPort));
  uint64_t id = 0;
  EXPECT_TRUE(hvxAddressMapRemove(&key, &id));
  EXPECT_EQ(id, 17u);
  EXPECT_FALSE(hvxAddressMapRemove(&key, &id));
  EXPECT_EQ(hvxAddressMapCount(), before);
}

}  // namespace hvx_socket_address_test
