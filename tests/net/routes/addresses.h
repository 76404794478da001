// Address records (port 0) for the tests of net/routes, built with the C
// library's inet_pton so that they do not depend on the engine's own text
// parser.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "base/ip/address.h"

namespace krv::testing {

inline SilAddress ip(const char* text, uint32_t scope = 0) {
  SilAddress a{};
  if (inet_pton(AF_INET, text, &a.m_address.ipv4.addr) == 1) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, a.m_address.ipv6.addr), 1) << text;
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
    a.m_address.ipv6.scope_id = scope;
  }
  return a;
}

}  // namespace krv::testing
