// Net addresses for the tests of base/ip, built with the C library's
// inet_pton so that they do not depend on the engine's own text parser.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "base/ip/address.h"

namespace krv::testing {

inline tagSIL_NETADDRESS_GENERIC v4(const char* text, uint8_t prefix = 32, uint16_t port = 0) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  tagSIL_NETADDRESS_GENERIC n = silNetIpv4Prefix(a.s_addr, prefix);
  silSetPort(&n, port);
  return n;
}

inline tagSIL_NETADDRESS_GENERIC v6(const char* text, uint8_t prefix = 128, uint16_t port = 0, uint32_t scope = 0) {
  in6_addr a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
  tagSIL_NETADDRESS_GENERIC n = silNetIpv6Prefix(a.s6_addr, prefix);
  silSetPort(&n, port);
  n.ipv6.address.scope_id = scope;
  return n;
}

}  // namespace krv::testing
