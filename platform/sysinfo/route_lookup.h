// The route the kernel would take to a destination, asked over rtnetlink
// (RTM_GETROUTE), and the reachability flags that follow from it. Owned by
// the system-information layer.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <vector>

#include "core/status.h"

namespace krv::platform {

struct RouteLookupResult {
  bool found = false;        // a route leads there
  uint8_t type = 0;          // RTN_UNICAST, RTN_LOCAL, RTN_UNREACHABLE...
  bool hasGateway = false;   // the route goes through a gateway
  uint32_t outputInterface = 0;
};

// The request for `address` (AF_INET or AF_INET6; an IPv6 scope becomes the
// output interface); empty for other families or a short address.
std::vector<uint8_t> buildRouteRequest(const sockaddr* address, socklen_t length, uint32_t sequence);

// Reads the kernel's answer to the request with `sequence`: a route message,
// or an error message whose "network/host unreachable" means no route (found
// false). kStatusFail for other errors and for malformed or foreign messages;
// `out` is then unchanged. Every length is checked before it is read.
Status parseRouteReply(std::span<const uint8_t> bytes, uint32_t sequence, RouteLookupResult* out);

// Reachable for unicast and local routes; a local route also is a local
// address and direct, a route without gateway is direct.
uint32_t reachabilityFlagsOfRoute(const RouteLookupResult& route);

// Asks the kernel of the calling thread's network namespace.
Status lookupRoute(const sockaddr* address, socklen_t length, RouteLookupResult* out);

}  // namespace krv::platform
