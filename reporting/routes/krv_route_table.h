// KRVRouteTable: the routing-table snapshot of one address family for the
// network-interface diagnostic test. It asks the route platform layer for the
// system's table as BSD route messages (platform/route dumps it from
// rtnetlink), walks the messages and keeps, in dump order, an entry
// (KRVRouteEntry) for each route of the requested family that was not cloned
// from a cloning parent. A snapshot owns nothing once taken.
//
// The walk stops at a message shorter than its 92-byte header, of length 0
// or running past the end of the dump. Families are the BSD ones: 2 (IPv4)
// and 30 (IPv6). Failures go to the logging hook (KRVLog, debug level) and
// give no table. Owned by reporting (the routing-table snapshot).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "reporting/routes/krv_route_entry.h"

namespace krv::reporting {

using KRVRouteEntries = std::vector<std::shared_ptr<KRVRouteEntry>>;

class KRVRouteTable {
 public:
  static constexpr uint8_t kFamilyInet = 2;
  static constexpr uint8_t kFamilyInet6 = 30;
  static constexpr uint32_t kFlagPrCloning = 0x10000;
  static constexpr uint32_t kFlagWasCloned = 0x20000;

  static std::optional<KRVRouteEntries> ipv4Routes() { return getRoutingTable(kFamilyInet); }
  static std::optional<KRVRouteEntries> ipv6Routes() { return getRoutingTable(kFamilyInet6); }
  // The routes of the family, possibly none; nothing when the dump fails.
  static std::optional<KRVRouteEntries> getRoutingTable(uint8_t family);
  // The entries of a dump of `size` bytes (the walk and the filter above).
  static KRVRouteEntries entriesOfDump(const uint8_t* dump, size_t size, uint8_t family);
  // The message of `length` bytes has a destination of the family and was
  // not cloned (RTF_WASCLONED) from a parent with RTF_PRCLONING.
  static bool shouldIncludeRouteEntry(const uint8_t* message, size_t length, uint8_t family);
};

}  // namespace krv::reporting
