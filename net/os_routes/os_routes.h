// The operating system's routing table as OsRoute records: read from the
// routing-table dump of the route platform layer, ordered and de-duplicated,
// formatted for the route-table traces, and offered to the runtime's
// route-table copy as its OsRouteSource.
//
// The program's entry point installs the source at start-up
// (installOsRouteSource); tests install their own. Owned by the extension
// services (the part of the OS route-table snapshot the network-interface
// code needs; the TCP connection list and the diagnostic file come with the
// extension's dumps).
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "core/status.h"
#include "base/ip/route_buffer.h"

namespace krvco {
class RouteMessage;
}

// Orders routes: family (IPv4 first), prefix length (shorter first),
// destination (family, address bytes, port), interface index.
int compareOsRoutes(const OsRoute& a, const OsRoute& b);

struct OsRouteOrder {
  bool operator()(const std::shared_ptr<OsRoute>& a, const std::shared_ptr<OsRoute>& b) const {
    return compareOsRoutes(*a, *b) < 0;
  }
};
using OsRouteSet = std::set<std::shared_ptr<OsRoute>, OsRouteOrder>;

// Adds the current routes to the set: one per RTM_GET message of the dump
// with an IPv4 or IPv6 destination; malformed messages are skipped, a route
// equal to one already present is not added. An unreadable table adds
// nothing (readOsRouteTableChecked returns the dump's failure).
void readOsRouteTable(OsRouteSet& routes);
Status readOsRouteTableChecked(OsRouteSet& routes);

// The route of one route message; null when it has no IPv4 or IPv6
// destination. Gateways that are not an IP address of the route's family
// give family 0.
std::shared_ptr<OsRoute> osRouteFromRoutingMessage(const krvco::RouteMessage& message);

// Formats a route: "%16s/%2u --> %16s %8s " (IPv6 "%40s/%3u --> %40s %8s ")
// then each set flag as "RTF_NAME " (or "0x... "), and "\r\n" when asked.
// `size` holds the buffer size on entry and the text length on return;
// kStatusMoreData when the text did not fit.
Status formatOsRoute(const OsRoute& route, char* buffer, uint32_t* size, bool appendLineEnd);

// Traces every route of a fresh read (event 36536 of category 162, Debug)
// under the heading.
void logOsRouteTable(const char* heading);
void logOsRoute(const OsRoute& route, const char* heading);

// The OsRouteSource that reads the table as above.
class RoutingTableRouteSource final : public OsRouteSource {
 public:
  Status readOsRouteTable(std::vector<OsRoute>& routes) override;
};

// Installs a process-wide RoutingTableRouteSource as the route source.
void installOsRouteSource();
