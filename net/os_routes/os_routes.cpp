#include "net/os_routes/os_routes.h"

#include <net/if.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/os_routes/os_route_events.h"
#include "net/routemsg/routing_messages.h"
#include "platform/route/routing_system.h"
#include "base/ip/address_text.h"

namespace {

constexpr uint32_t kFormatBufferSize = 1000;

int compareBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  const int c = std::memcmp(a, b, n);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

template <typename T>
int compareValues(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// Leading one bits of an IPv4 mask held in network order.
uint8_t leadingOnes(const uint8_t* mask) {
  uint8_t n = 0;
  for (int i = 0; i < 4; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if (!(mask[i] & (1u << bit))) return n;
      ++n;
    }
  }
  return n;
}

// Text of an address without port or prefix.
std::string addressText(const tagSIL_NETADDRESS_GENERIC& address) {
  return silNetToText(&address, kSilFormatNoPort | kSilFormatNoPrefix).text;
}

}  // namespace

int compareOsRoutes(const OsRoute& a, const OsRoute& b) {
  const uint16_t fa = silFamily(a.destination);
  const uint16_t fb = silFamily(b.destination);
  if (int c = compareValues(fa, fb)) return c;
  if (int c = compareValues(silNetPrefixLength(a.destination), silNetPrefixLength(b.destination))) return c;
  const size_t n = fa == kSilFamilyIpv6 ? 16 : fa == kSilFamilyIpv4 ? 4 : 0;
  if (int c = compareBytes(a.destination.ipv6.address.addr, b.destination.ipv6.address.addr, n)) return c;
  if (int c = compareValues(silNetPort(&a.destination), silNetPort(&b.destination))) return c;
  return compareValues(a.ifIndex, b.ifIndex);
}

std::shared_ptr<OsRoute> osRouteFromRoutingMessage(const krvco::RouteMessage& message) {
  if (!message.hasInetDestination()) return nullptr;
  const krvco::SockAddrView::Storage dst = message.address(krvco::kRtaDst).toStorage();
  const bool v6 = dst.bytes[1] == krvco::kAfInet6;
  auto route = std::make_shared<OsRoute>();

  uint8_t prefix = 0;
  if (message.hasAddress(krvco::kRtaNetmask)) {
    const krvco::SockAddrView maskView = message.address(krvco::kRtaNetmask);
    const krvco::SockAddrView::Storage mask = maskView.toStorage();
    if (v6) {
      uint8_t bytes[16] = {};
      const int n = std::min(16, std::max(0, static_cast<int>(maskView.length()) - 8));
      std::memcpy(bytes, &mask.bytes[8], static_cast<size_t>(n));
      silIpv6MaskToPrefixLength(bytes, &prefix);
    } else {
      prefix = leadingOnes(&mask.bytes[4]);
    }
  } else if (message.flags() & krvco::kRtfHost) {
    prefix = v6 ? 128 : 32;
  }

  if (v6) {
    route->destination = silNetIpv6Prefix(&dst.bytes[8], prefix);
    std::memcpy(&route->destination.ipv6.address.scope_id, &dst.bytes[24], 4);
  } else {
    uint32_t a;
    std::memcpy(&a, &dst.bytes[4], 4);
    route->destination = silNetIpv4Prefix(a, prefix);
  }

  if (message.hasAddress(krvco::kRtaGateway)) {
    const krvco::SockAddrView view = message.address(krvco::kRtaGateway);
    if (view.isPresent()) {
      const krvco::SockAddrView::Storage g = view.toStorage();
      if (!v6 && view.family() == krvco::kAfInet) {
        uint32_t a;
        std::memcpy(&a, &g.bytes[4], 4);
        route->gateway = silNetIpv4Prefix(a, 32);
      } else if (v6 && view.family() == krvco::kAfInet6) {
        route->gateway = silNetIpv6Prefix(&g.bytes[8], 128);
        if (view.length() >= 28) std::memcpy(&route->gateway.ipv6.address.scope_id, &g.bytes[24], 4);
      }
    }
  }
  route->flags = static_cast<uint32_t>(message.flags());
  route->ifIndex = message.interfaceIndex();
  route->metric = message.metric();
  char name[IF_NAMESIZE] = {};
  if (route->ifIndex != 0 && if_indextoname(route->ifIndex, name)) route->ifName = name;
  return route;
}

Status readOsRouteTableChecked(OsRouteSet& routes) {
  std::vector<uint8_t> dump;
  const Status s = krv::platform::routingSystem().dumpRouteTable(dump);
  if (failed(s)) return s;
  for (krvco::RoutingMessage m(dump.data(), static_cast<int64_t>(dump.size())); m.size() >= 4; m = m.next()) {
    try {
      if (m.type() != krvco::kRtmGet) continue;
      const krvco::RouteMessage message(m);
      if (auto route = osRouteFromRoutingMessage(message)) routes.insert(std::move(route));
    } catch (const krvco::KrStatusException&) {
      // A malformed message is skipped; the walk goes on with the next.
    }
  }
  return kStatusSuccess;
}

void readOsRouteTable(OsRouteSet& routes) { readOsRouteTableChecked(routes); }

Status formatOsRoute(const OsRoute& route, char* buffer, uint32_t* size, bool appendLineEnd) {
  if (!buffer || !size || *size == 0) return kStatusInvalidArg;
  std::string text;
  const uint16_t family = silFamily(route.destination);
  if (family == kSilFamilyIpv4 || family == kSilFamilyIpv6) {
    const bool v6 = family == kSilFamilyIpv6;
    const std::string gateway = silFamily(route.gateway) == kSilFamilyNone ? "Unspecified" : addressText(route.gateway);
    char line[1200];
    std::snprintf(line, sizeof line, v6 ? "%40s/%3u --> %40s %8s " : "%16s/%2u --> %16s %8s ",
                  addressText(route.destination).c_str(), silNetPrefixLength(route.destination), gateway.c_str(),
                  route.ifName.c_str());
    text = line;
  }
  if (text.size() <= kFormatBufferSize - 1) {
    for (uint32_t i = 0; i < 32; ++i) {
      const uint32_t bit = 1u << i;
      if (route.flags & bit) text += krvco::routeFlagName(bit, "RTF_") + " ";
    }
  }
  if (appendLineEnd) text += "\r\n";
  const uint32_t capacity = *size;
  const size_t copied = std::min<size_t>(text.size(), capacity - 1);
  std::memcpy(buffer, text.data(), copied);
  buffer[copied] = '\0';
  *size = static_cast<uint32_t>(text.size());
  return text.size() >= capacity ? kStatusMoreData : kStatusSuccess;
}

void logOsRoute(const OsRoute& route, const char* heading) {
  char line[kFormatBufferSize];
  uint32_t size = sizeof line;
  formatOsRoute(route, line, &size, false);
  krv::evt::report(krv::osroutes::EV_GEN_TWO, kEvtLevelDebug, heading, line);
}

void logOsRouteTable(const char* heading) {
  if (!evtEnabled(krv::osroutes::kOsRouteEventCategory, kEvtLevelDebug)) return;
  OsRouteSet routes;
  readOsRouteTable(routes);
  for (const auto& route : routes) logOsRoute(*route, heading);
}

Status RoutingTableRouteSource::readOsRouteTable(std::vector<OsRoute>& routes) {
  OsRouteSet set;
  const Status s = readOsRouteTableChecked(set);
  if (failed(s)) return s;
  for (const auto& route : set) routes.push_back(*route);
  return kStatusSuccess;
}

void installOsRouteSource() {
  static RoutingTableRouteSource source;
  setOsRouteSource(&source);
}
