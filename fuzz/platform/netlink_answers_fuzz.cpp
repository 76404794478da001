// The kernel's answers to the system-information queries: route answers as
// the reachability lookup reads them, and the attributes of nl80211 answers
// as the Wi-Fi link readers read them.
#include "platform/sysinfo/route_lookup.h"
#include "platform/sysinfo/wifi_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  krv::platform::RouteLookupResult route;
  uint32_t sequence = 0;
  if (size >= 12) sequence = data[8] | (data[9] << 8) | (data[10] << 16) | (static_cast<uint32_t>(data[11]) << 24);
  if (succeeded(krv::platform::parseRouteReply(bytes, sequence, &route))) {
    (void)krv::platform::reachabilityFlagsOfRoute(route);
  }
  krv::platform::WifiInterfaceFacts facts;
  uint32_t frequency = 0;
  (void)krv::platform::readWifiInterfaceAttributes(bytes, &facts, &frequency);
  (void)krv::platform::readWifiStationAttributes(bytes, frequency, &facts);
  (void)krv::platform::readWifiRegulatoryAttributes(bytes, &facts);
  return 0;
}
