// Copy of the system routing table into the engine's flat route-table buffer.
//
// The system's routes come from an OsRouteSource (the rtnetlink reader of
// platform/route in the extension, an in-memory source in tests). The buffer
// is a u32 route count followed by one 80-byte RouteEntry per route, in the
// source's order; the route lookup of the network-interface code reads it.
// Owned by the runtime foundation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "base/ip/address.h"

// One route of the system routing table.
struct OsRoute {
  tagSIL_NETADDRESS_GENERIC destination;  // with the route's prefix length
  tagSIL_NETADDRESS_GENERIC gateway;      // port 0, full prefix length; family 0 for a link-level next hop
  uint32_t flags;                         // kOsRouteFlagGateway when the route goes through a gateway
  uint32_t ifIndex;
  std::string ifName;                     // empty when the index has no name
  uint32_t metric = 0;                    // the route's metric (lower is preferred)
};

constexpr uint32_t kOsRouteFlagGateway = 0x2;

// Reader of the system routing table.
class OsRouteSource {
 public:
  virtual ~OsRouteSource() = default;
  // Appends one OsRoute per route of the system table; a route that cannot be
  // read is skipped. A failure status means the table could not be read.
  virtual Status readOsRouteTable(std::vector<OsRoute>& routes) = 0;
};

// Installs the process-wide route source (null removes it). The caller keeps
// ownership and removes it before destroying it.
void setOsRouteSource(OsRouteSource* source);
OsRouteSource* osRouteSource();

// One route in the route-table buffer (host byte order).
struct RouteEntry {
  uint32_t ifIndex;
  tagSIL_NETADDRESS_GENERIC destination;  // port 0, the route's prefix length
  SilAddress gateway;                     // next hop, port 0; family 0 when it is not an IP address
  uint32_t metric;                        // the route's metric (lower is preferred)
  uint32_t destinationFamily;             // 2 or 23
  uint32_t hasGateway;                    // 1 when the route goes through a gateway
  uint8_t reserved[8];
};
static_assert(sizeof(RouteEntry) == 80);
static_assert(offsetof(RouteEntry, destination) == 4);
static_assert(offsetof(RouteEntry, gateway) == 36);
static_assert(offsetof(RouteEntry, metric) == 60);
static_assert(offsetof(RouteEntry, destinationFamily) == 64);
static_assert(offsetof(RouteEntry, hasGateway) == 68);

struct RouteTableHeader {
  uint32_t count;
  RouteEntry entries[];
};
static_assert(offsetof(RouteTableHeader, entries) == 4);

// Reads the routes afresh and writes the buffer. `needed` (when given) always
// receives 4 + 80 x count; kStatusMoreData when the buffer is null or smaller;
// kStatusNotInitialized when no route source is installed; a failure of the
// source is returned as it is.
Status osRouteTableCopy(void* buffer, uint32_t size, uint32_t* needed);
