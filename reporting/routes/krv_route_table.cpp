#include "reporting/routes/krv_route_table.h"

#include <cstring>

#include "platform/route/routing_system.h"
#include "shared/settings/logging_hook.h"

namespace krv::reporting {
namespace {

constexpr size_t kRouteTableHeaderSize = 92;
constexpr uint32_t kRouteTableDestinationBit = 0x1;
constexpr int kRouteTableLogLevel = 5;  // the logging hook's debug level

template <class T>
T loadAt(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

bool KRVRouteTable::shouldIncludeRouteEntry(const uint8_t* message, size_t length, uint8_t family) {
  if (!message || length < kRouteTableHeaderSize + 2) return false;
  if ((loadAt<uint32_t>(message + 12) & kRouteTableDestinationBit) == 0) return false;
  if (message[kRouteTableHeaderSize] < 2 || message[kRouteTableHeaderSize + 1] != family) return false;
  const uint32_t flags = loadAt<uint32_t>(message + 8);
  const uint32_t parentFlags = loadAt<uint32_t>(message + 20);
  return !((flags & kFlagWasCloned) && (parentFlags & kFlagPrCloning));
}

KRVRouteEntries KRVRouteTable::entriesOfDump(const uint8_t* dump, size_t size, uint8_t family) {
  KRVRouteEntries entries;
  size_t at = 0;
  while (dump && size - at >= kRouteTableHeaderSize) {
    const size_t length = loadAt<uint16_t>(dump + at);
    if (length < kRouteTableHeaderSize || length > size - at) break;
    const uint8_t* message = dump + at;
    if (shouldIncludeRouteEntry(message, length, family)) {
      if (auto entry = KRVRouteEntry::initWithRoute(message, length)) entries.push_back(std::move(entry));
    }
    at += length;
  }
  return entries;
}

std::optional<KRVRouteEntries> KRVRouteTable::getRoutingTable(uint8_t family) {
  std::vector<uint8_t> dump;
  try {
    if (failed(platform::routingSystem().dumpRouteTable(dump))) {
      KRVLog(kRouteTableLogLevel, "Error getting routing table");
      return std::nullopt;
    }
  } catch (const std::bad_alloc&) {
    KRVLog(kRouteTableLogLevel, "Error occurred attempting to allocate memory");
    return std::nullopt;
  }
  return entriesOfDump(dump.data(), dump.size(), family);
}

}  // namespace krv::reporting
