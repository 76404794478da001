#include "base/ip/sockaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

using Net = tagSIL_NETADDRESS_GENERIC;

sockaddr_in6 fullIpv6() {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(443);
  in6.sin6_flowinfo = htonl(0xABCDE);
  inet_pton(AF_INET6, "2001:db8:1:2:3:4:5:6", &in6.sin6_addr);
  in6.sin6_scope_id = 7;
  return in6;
}

TEST(SockaddrTest, FromSystemAddresses) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(53);
  inet_pton(AF_INET, "192.0.2.1", &in.sin_addr);
  const Net n4 = silNetFromBsdSockaddr(&in);
  EXPECT_EQ(silFamily(n4), kSilFamilyIpv4);
  EXPECT_EQ(silNetPort(&n4), 53);
  EXPECT_EQ(n4.ipv4.address.addr, in.sin_addr.s_addr);
  EXPECT_EQ(silNetPrefixLength(n4), 32);

  const sockaddr_in6 in6 = fullIpv6();
  const Net n6 = silNetFromBsdSockaddr(&in6);
  EXPECT_EQ(silFamily(n6), kSilFamilyIpv6);
  EXPECT_EQ(silNetPort(&n6), 443);
  EXPECT_EQ(n6.ipv6.address.flow_info, in6.sin6_flowinfo);
  EXPECT_EQ(n6.ipv6.address.scope_id, 7u);
  EXPECT_EQ(std::memcmp(n6.ipv6.address.addr, &in6.sin6_addr, 16), 0);
  EXPECT_EQ(silNetPrefixLength(n6), 128);

  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(silFamily(silNetFromBsdSockaddr(&other, sizeof other)), 0);
  EXPECT_EQ(silFamily(silNetFromBsdSockaddr(nullptr, 16)), 0);
  EXPECT_EQ(silFamily(silNetFromBsdSockaddr(reinterpret_cast<const sockaddr*>(&in), 1)), 0);
  EXPECT_EQ(silFamily(silNetFromBsdSockaddr(reinterpret_cast<const sockaddr*>(&in), 6)), 0);  // no room for the address
}

TEST(SockaddrTest, ToSystemAddresses) {
  const sockaddr_in6 in6 = fullIpv6();
  const Net n6 = silNetFromBsdSockaddr(&in6);
  const sockaddr_in6 back = silNetToSockaddrIn6(n6);
  EXPECT_EQ(std::memcmp(&back, &in6, sizeof back), 0);
  const SilBsdSockaddr both = silNetToBsdSockaddr(n6);
  EXPECT_EQ(both.length, sizeof(sockaddr_in6));
  EXPECT_EQ(both.sa.sa_family, AF_INET6);
  const sockaddr_storage storage = silNetToSockaddrStorage(n6);
  EXPECT_EQ(storage.ss_family, AF_INET6);
  EXPECT_EQ(std::memcmp(&storage, &in6, sizeof in6), 0);

  const SilSockAddress sock = toSockAddrRecord(&n6);
  const SilBsdSockaddr fromSock = silNetToBsdSockaddr(sock);
  EXPECT_EQ(std::memcmp(&fromSock.in6, &in6, sizeof in6), 0);

  Net n4 = silNetIpv4(htonl(0x0A000001), 8080);
  const sockaddr_in in = silNetToSockaddrIn(n4);
  EXPECT_EQ(in.sin_family, AF_INET);
  EXPECT_EQ(ntohs(in.sin_port), 8080);
  EXPECT_EQ(ntohl(in.sin_addr.s_addr), 0x0A000001u);
  EXPECT_EQ(silNetToSockaddrIn6(n4).sin6_family, 0);
  EXPECT_EQ(silNetToBsdSockaddr(Net{}).length, 0u);

  uint8_t buf[32];
  uint32_t needed = 0;
  EXPECT_EQ(silNetToBsdSockaddrBuf(&n6, buf, 27, &needed), kStatusBufferTooSmall);
  EXPECT_EQ(needed, 28u);
  EXPECT_EQ(silNetToBsdSockaddrBuf(&n6, nullptr, 28, &needed), kStatusInvalidArg);
  EXPECT_EQ(silNetToBsdSockaddrBuf(&n4, buf, sizeof buf, &needed), kStatusSuccess);
  EXPECT_EQ(needed, 16u);
  EXPECT_EQ(std::memcmp(buf, &in, sizeof in), 0);
  std::memset(buf, 0xFF, sizeof buf);
  EXPECT_EQ(silNetToBsdSockaddrBuf(&(const Net&)Net{}, buf, sizeof buf, &needed), kStatusSuccess);
  EXPECT_EQ(needed, 2u);
  EXPECT_EQ(buf[0] | buf[1], 0);
  EXPECT_EQ(buf[2], 0xFF);
}

TEST(SockaddrTest, EngineSocketAddressForm) {
  const sockaddr_in6 in6 = fullIpv6();
  const Net n6 = silNetFromBsdSockaddr(&in6);
  uint8_t buf[28];
  uint32_t needed = 0;
  EXPECT_EQ(silNetToSockAddress(&n6, buf, 27, &needed), kStatusBufferTooSmall);
  EXPECT_EQ(needed, 28u);
  EXPECT_EQ(silNetToSockAddress(&n6, buf, 28, &needed), kStatusSuccess);
  EXPECT_EQ(std::memcmp(buf, &n6, 28), 0);
  const Net n4 = silNetIpv4(1, 2);
  EXPECT_EQ(silNetToSockAddress(&n4, buf, 28, &needed), kStatusSuccess);
  EXPECT_EQ(needed, 8u);
  EXPECT_EQ(silNetToSockAddress(&n4, nullptr, 8, &needed), kStatusInvalidArg);
  EXPECT_EQ(silNetToSockAddress(nullptr, buf, 28, &needed), kStatusSuccess);
  EXPECT_EQ(needed, 2u);
}

// The probes' conversions; lengths restate the BSD cases for the native layout.
TEST(SockaddrTest, RecordsFromSystemAddressesTrustTheLength) {
  const sockaddr_in6 in6 = fullIpv6();
  SilSockAddress s{};
  sockAddressFromSockaddr(&s, reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  EXPECT_EQ(silFamily(s), kSilFamilyIpv6);
  EXPECT_EQ(s.m_address.ipv6.port, in6.sin6_port);
  EXPECT_EQ(s.m_address.ipv6.flow_info, in6.sin6_flowinfo);
  EXPECT_EQ(s.m_address.ipv6.scope_id, 7u);

  // Length 24: no scope field, all 16 address bytes.
  s = SilSockAddress{};
  sockAddressFromSockaddr(&s, reinterpret_cast<const sockaddr*>(&in6), 24);
  EXPECT_EQ(s.m_address.ipv6.scope_id, 0u);
  EXPECT_EQ(std::memcmp(s.m_address.ipv6.addr, &in6.sin6_addr, 16), 0);

  // Length 8: family 23 and no address bytes.
  SilAddress a{};
  ipAddressFromSockaddr(&a, reinterpret_cast<const sockaddr*>(&in6), 8);
  EXPECT_EQ(silFamily(a), kSilFamilyIpv6);
  const uint8_t zero[16] = {};
  EXPECT_EQ(std::memcmp(a.m_address.ipv6.addr, zero, 16), 0);

  // Length 12: only the first four address bytes.
  a = SilAddress{};
  ipAddressFromSockaddr(&a, reinterpret_cast<const sockaddr*>(&in6), 12);
  EXPECT_EQ(std::memcmp(a.m_address.ipv6.addr, &in6.sin6_addr, 4), 0);
  EXPECT_EQ(std::memcmp(a.m_address.ipv6.addr + 4, zero, 12), 0);

  // Bytes 2-3 of an address record are never written.
  a = SilAddress{};
  a.m_address.ipv4.pad = 0x1234;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(99);
  in.sin_addr.s_addr = htonl(0x7F000001);
  ipAddressFromSockaddr(&a, reinterpret_cast<const sockaddr*>(&in), sizeof in);
  EXPECT_EQ(silFamily(a), kSilFamilyIpv4);
  EXPECT_EQ(a.m_address.ipv4.pad, 0x1234);
  EXPECT_EQ(a.m_address.ipv4.addr, in.sin_addr.s_addr);

  // Another family leaves family 0 and the rest untouched.
  sockaddr link{};
  link.sa_family = AF_PACKET;
  s.m_address.ipv6.flow_info = 55;
  sockAddressFromSockaddr(&s, &link, sizeof link);
  EXPECT_EQ(silFamily(s), 0);
  EXPECT_EQ(s.m_address.ipv6.flow_info, 55u);
  sockAddressFromSockaddr(&s, nullptr, 0);
  EXPECT_EQ(silFamily(s), 0);
}

TEST(SockaddrTest, NumericHostResolutionOnly) {
  struct Case {
    const char* host;
    sa_family_t family;
  };
  const Case cases[] = {
      {"192.0.2.1", AF_INET}, {"2001:db8::1", AF_INET6}, {"::1", AF_INET6},
      {"localhost", 0},        {"example.com", 0},        {"1.2.3.256", 0}, {"", 0},
  };
  for (const Case& c : cases) {
    sockaddr_storage out;
    std::memset(&out, 0xFF, sizeof out);
    resolveHostAddress(c.host, &out);
    EXPECT_EQ(out.ss_family, c.family) << c.host;
  }
  sockaddr_storage out;
  resolveHostAddress("192.0.2.7", &out);
  EXPECT_EQ(ntohl(reinterpret_cast<const sockaddr_in*>(&out)->sin_addr.s_addr), 0xC0000207u);
  resolveHostAddress(nullptr, &out);
  EXPECT_EQ(out.ss_family, 0);
}

}  // namespace
