#include "base/ip/route_buffer.h"

#include <atomic>
#include <cstring>
#include <new>

namespace {

std::atomic<OsRouteSource*> gSource{nullptr};

RouteEntry entryOf(const OsRoute& route) {
  RouteEntry e{};
  e.ifIndex = route.ifIndex;
  const SilAddress destination = silSockAddressWithoutPort(&route.destination);
  e.destination = silNetFromAddress(&destination);
  silNetSetPrefixLength(&e.destination, silNetPrefixLength(route.destination));
  e.gateway = silSockAddressWithoutPort(&route.gateway);
  e.metric = route.metric;
  e.destinationFamily = silFamily(route.destination);
  e.hasGateway = (route.flags & kOsRouteFlagGateway) ? 1 : 0;
  return e;
}

}  // namespace

void setOsRouteSource(OsRouteSource* source) { gSource.store(source, std::memory_order_release); }

OsRouteSource* osRouteSource() { return gSource.load(std::memory_order_acquire); }

Status osRouteTableCopy(void* buffer, uint32_t size, uint32_t* needed) {
  OsRouteSource* source = osRouteSource();
  if (!source) return kStatusNotInitialized;
  std::vector<OsRoute> routes;
  try {
    const Status s = source->readOsRouteTable(routes);
    if (failed(s)) return s;
  } catch (const std::bad_alloc&) {
    return kStatusNoMemory;
  }
  const uint64_t need = 4 + uint64_t{sizeof(RouteEntry)} * routes.size();
  if (need > UINT32_MAX) return kStatusNoMemory;
  if (needed) *needed = static_cast<uint32_t>(need);
  if (!buffer || size < need) return kStatusMoreData;
  auto* out = static_cast<uint8_t*>(buffer);
  const auto count = static_cast<uint32_t>(routes.size());
  std::memcpy(out, &count, 4);
  for (size_t i = 0; i < routes.size(); ++i) {
    const RouteEntry e = entryOf(routes[i]);
    std::memcpy(out + 4 + i * sizeof(RouteEntry), &e, sizeof e);
  }
  return kStatusSuccess;
}
