// Routes for the network viability's tests: an IPv4 or IPv6 destination with
// its prefix, a gateway (none: a link-layer next hop) and the interface.
#pragma once

#include <arpa/inet.h>

#include <cstdint>

#include "base/ip/address.h"
#include "base/ip/route_buffer.h"

namespace krv::viability_routes {

inline OsRoute route(const char* destination, uint8_t prefix, const char* gateway, const char* interface) {
  OsRoute r{};
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, destination, &v4) == 1) {
    r.destination = silNetIpv4Prefix(v4.s_addr, prefix);
  } else if (::inet_pton(AF_INET6, destination, &v6) == 1) {
    r.destination = silNetIpv6Prefix(v6.s6_addr, prefix);
  }
  if (gateway && ::inet_pton(AF_INET, gateway, &v4) == 1) {
    r.gateway = silNetIpv4(v4.s_addr, 0);
  } else if (gateway && ::inet_pton(AF_INET6, gateway, &v6) == 1) {
    r.gateway = silNetIpv6(v6.s6_addr, 0);
  }
  r.ifName = interface;
  return r;
}

}  // namespace krv::viability_routes
