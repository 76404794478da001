// Route answers of the kernel as the reachability lookup reads them.
#include "platform/sysinfo/route_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  krv::platform::RouteLookupResult route;
  if (size >= 12 && succeeded(krv::platform::parseRouteReply(std::span(data, size), 0, &route))) {
    (void)krv::platform::reachabilityFlagsOfRoute(route);
  }
  uint32_t sequence = 0;
  if (size >= 12) sequence = data[8] | (data[9] << 8) | (data[10] << 16) | (static_cast<uint32_t>(data[11]) << 24);
  (void)krv::platform::parseRouteReply(std::span(data, size), sequence, &route);
  return 0;
}
