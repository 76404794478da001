#include "app/viability/network_viability.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "net/os_routes/os_routes.h"
#include "core/process_slot.h"

namespace krv::app {

namespace {

ProcessSlot<LoopbackReachability>& reachabilitySlot() {
  static ProcessSlot<LoopbackReachability> slot;
  return slot;
}

std::shared_ptr<LoopbackReachability> loopbackReachability() {
  return reachabilitySlot().get<InterfaceLoopbackReachability>();
}

// Reachable unless the flags were read and are all zero.
bool reachableOrUnknown(LoopbackReachability& reachability, LoopbackReachability::Address address) {
  const std::optional<uint32_t> flags = reachability.flags(address);
  return !flags || *flags != 0;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// IPv4 bytes in network order.
bool ipv4Excluded(const uint8_t* a, bool gateway) {
  if (a[0] == 127) return true;                                  // loopback
  if (a[0] == 169 && a[1] == 254) return true;                   // link-local
  if (a[0] >= 224 && a[0] <= 239) return true;                   // multicast
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return true;  // broadcast
  return gateway && a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;         // unspecified
}

bool isIpv6Loopback(const uint8_t* a) {
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a, kLoopback, 16) == 0;
}

bool isIpv6Unspecified(const uint8_t* a) {
  static constexpr uint8_t kZero[16] = {};
  return std::memcmp(a, kZero, 16) == 0;
}

}  // namespace

std::optional<uint32_t> InterfaceLoopbackReachability::flags(Address address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  uint32_t found = 0;
  for (const ifaddrs* it = list; it != nullptr && found == 0; it = it->ifa_next) {
    if (!it->ifa_addr || (it->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) continue;
    if (address == Address::kIpv4Loopback && it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      found = in->sin_addr.s_addr == htonl(INADDR_LOOPBACK) ? 1 : 0;
    } else if (address == Address::kIpv6Loopback && it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      found = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ? 1 : 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

void setLoopbackReachability(std::shared_ptr<LoopbackReachability> reachability) {
  reachabilitySlot().set(std::move(reachability));
}

bool KRVNetworkViability::isNetworkViableToEstablishVpn() {
  return isLoopbackAddressReachable() && isRouteTableViable();
}

bool KRVNetworkViability::isLoopbackAddressReachable() {
  const auto reachability = loopbackReachability();
  return reachableOrUnknown(*reachability, LoopbackReachability::Address::kIpv4Loopback) ||
         reachableOrUnknown(*reachability, LoopbackReachability::Address::kIpv6Loopback);
}

bool KRVNetworkViability::isRouteTableViable() {
  std::vector<OsRoute> routes;
  Status read = kStatusFail;
  if (OsRouteSource* source = osRouteSource()) {
    read = source->readOsRouteTable(routes);
  } else {
    RoutingTableRouteSource table;
    read = table.readOsRouteTable(routes);
  }
  if (failed(read)) return false;
  for (const OsRoute& route : routes) {
    if (isViableRoute(route)) return true;
  }
  return false;
}

bool KRVNetworkViability::isViableRoute(const OsRoute& route) {
  const std::string_view name = route.ifName;
  if (startsWith(name, "ipsec") || startsWith(name, "lo") || startsWith(name, "utun")) return false;

  const uint16_t family = silFamily(route.destination);
  if (family == kSilFamilyIpv4) {
    if (ipv4Excluded(route.destination.ipv4.address.addr_b, false)) return false;
  } else if (family == kSilFamilyIpv6) {
    const uint8_t* a = route.destination.ipv6.address.addr;
    if (isIpv6Loopback(a) || a[0] == 0xFF || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80)) return false;
  }

  const uint16_t gatewayFamily = silFamily(route.gateway);
  if (gatewayFamily == kSilFamilyIpv4) {
    if (ipv4Excluded(route.gateway.ipv4.address.addr_b, true)) return false;
  } else if (gatewayFamily == kSilFamilyIpv6) {
    const uint8_t* a = route.gateway.ipv6.address.addr;
    if (isIpv6Loopback(a) || a[0] == 0xFF || isIpv6Unspecified(a)) return false;
  } else {
    return false;  // a link-layer next hop: the route reaches no router
  }

  const uint8_t prefix = silNetPrefixLength(route.destination);
  if (family == kSilFamilyIpv4) return prefix < 32;
  if (family == kSilFamilyIpv6) return prefix < 128;
  return false;
}

}  // namespace krv::app
