#include "services/session/vnic_config.h"

#include <algorithm>
#include <cstring>

namespace {

// The bytes of the address proper: 4 for IPv4, 16 for IPv6.
const uint8_t* vnicRouteBytes(const tagSIL_NETADDRESS_GENERIC& a, size_t* size) {
  if (silFamily(a) == kSilFamilyIpv4) {
    *size = 4;
    return a.ipv4.address.addr_b;
  }
  if (silFamily(a) == kSilFamilyIpv6) {
    *size = 16;
    return a.ipv6.address.addr;
  }
  *size = 0;
  return nullptr;
}

int vnicThreeWay(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

int vnicRouteCompare(const tagSIL_NETADDRESS_GENERIC& a, const tagSIL_NETADDRESS_GENERIC& b) {
  if (int c = vnicThreeWay(silFamily(a), silFamily(b))) return c;
  size_t size = 0;
  const uint8_t* x = vnicRouteBytes(a, &size);
  const uint8_t* y = vnicRouteBytes(b, &size);
  if (size) {
    if (int c = std::memcmp(x, y, size)) return c < 0 ? -1 : 1;
  }
  if (silFamily(a) == kSilFamilyIpv6) {
    if (int c = vnicThreeWay(a.ipv6.address.scope_id, b.ipv6.address.scope_id)) return c;
  }
  if (int c = vnicThreeWay(silNetPort(&a), silNetPort(&b))) return c;
  return vnicThreeWay(silNetPrefixLength(a), silNetPrefixLength(b));
}

VnicRouteList::VnicRouteList(const VnicRouteList& other) : sorted_(other.sorted_) { routes_ = other.entries(); }

VnicRouteList& VnicRouteList::operator=(const VnicRouteList& other) {
  if (this == &other) return *this;
  std::vector<tagSIL_NETADDRESS_GENERIC> copy = other.entries();
  std::lock_guard<std::mutex> g(mutex_);
  routes_ = std::move(copy);
  sorted_ = other.sorted_;
  return *this;
}

Status VnicRouteList::add(const tagSIL_NETADDRESS_GENERIC& address, uint8_t prefixLength) {
  tagSIL_NETADDRESS_GENERIC route = silNetCopy(&address);
  silNetSetPrefixLength(&route, prefixLength);
  std::lock_guard<std::mutex> g(mutex_);
  if (!sorted_) {
    routes_.push_back(route);
    return kStatusSuccess;
  }
  auto at = std::find_if(routes_.begin(), routes_.end(),
                         [&](const tagSIL_NETADDRESS_GENERIC& r) { return vnicRouteCompare(r, route) >= 0; });
  if (at != routes_.end() && vnicRouteCompare(*at, route) == 0) return kStatusAlreadyExists;
  routes_.insert(at, route);
  return kStatusSuccess;
}

void VnicRouteList::clear() {
  std::lock_guard<std::mutex> g(mutex_);
  routes_.clear();
}

uint32_t VnicRouteList::size() const {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<uint32_t>(routes_.size());
}

std::vector<tagSIL_NETADDRESS_GENERIC> VnicRouteList::entries() const {
  std::lock_guard<std::mutex> g(mutex_);
  return routes_;
}

Status vnicRouteListCopy(const VnicRouteList& source, VnicRouteList& destination) {
  destination.clear();
  for (const tagSIL_NETADDRESS_GENERIC& r : source.entries()) {
    const Status s = destination.add(r);
    if (failed(s)) {
      destination.clear();
      return s;
    }
  }
  return kStatusSuccess;
}

bool vnicRouteListEqual(const VnicRouteList& a, const VnicRouteList& b) {
  const std::vector<tagSIL_NETADDRESS_GENERIC> x = a.entries();
  const std::vector<tagSIL_NETADDRESS_GENERIC> y = b.entries();
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (vnicRouteCompare(x[i], y[i]) != 0) return false;
  }
  return true;
}

void dnsServerListCopy(std::vector<SilSockAddress>& destination, const std::vector<SilSockAddress>& source) {
  destination = source;
}

namespace {

bool vnicDnsServerDiffers(const SilSockAddress& a, const SilSockAddress& b) {
  if (silFamily(a) != silFamily(b)) return true;
  if (silFamily(a) == kSilFamilyIpv4) return a.m_address.ipv4.addr != b.m_address.ipv4.addr;
  if (silFamily(a) == kSilFamilyIpv6) {
    return std::memcmp(a.m_address.ipv6.addr, b.m_address.ipv6.addr, 16) != 0 ||
           a.m_address.ipv6.scope_id != b.m_address.ipv6.scope_id;
  }
  return false;
}

}  // namespace

const char* vnicConfigDiff(const VnicConfigInfoWithRoutes& a, const VnicConfigInfoWithRoutes& b) {
  if (a.mtu != b.mtu) return "mtu";
  if (std::memcmp(&a.vnicConfig, &b.vnicConfig, sizeof(VnicConfigInfo)) != 0) return "vnicConfig";
  if (!vnicRouteListEqual(a.includeRoutes, b.includeRoutes)) return "include routes";
  if (!vnicRouteListEqual(a.excludeRoutes, b.excludeRoutes)) return "exclude routes";
  if (a.dnsServers.size() != b.dnsServers.size()) return "dns servers";
  for (size_t i = 0; i < a.dnsServers.size(); ++i) {
    if (vnicDnsServerDiffers(a.dnsServers[i], b.dnsServers[i])) return "dns servers";
  }
  return nullptr;
}

SilSockAddress toSilSockAddress(const tagSIL_NETADDRESS_GENERIC& address) {
  SilSockAddress out{};
  if (silFamily(address) == kSilFamilyIpv4) {
    out.m_address.ipv4.addr_family = kSilFamilyIpv4;
    out.m_address.ipv4.addr = address.ipv4.address.addr;
  } else if (silFamily(address) == kSilFamilyIpv6) {
    out.m_address.ipv6.addr_family = kSilFamilyIpv6;
    std::memcpy(out.m_address.ipv6.addr, address.ipv6.address.addr, 16);
    out.m_address.ipv6.scope_id = address.ipv6.address.scope_id;
  }
  return out;
}
