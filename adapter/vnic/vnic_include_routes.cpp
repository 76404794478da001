#include "adapter/vnic/vnic_include_routes.h"

#include <cstring>

#include "adapter/vnic/vnic_events.h"
#include "base/ip/address_text.h"
#include "services/session/session_services.h"
#include "config/numbered_settings.h"

namespace {

constexpr uint32_t kSettingFilterMulticast = 1083;
constexpr uint32_t kSubnetTunnel = 1;
constexpr uint32_t kSubnetPassthrough = 0;

bool isTunnelled(const PolicySubnet& e) { return e.m_kind != 0; }

// A fixed route of the engine ("224.0.0.0/5").
tagSIL_NETADDRESS_GENERIC fixedRoute(const char* text) { return silNetFromText(text, std::strlen(text)); }

// The bytes of the address proper and their count.
uint8_t* addressBytes(tagSIL_NETADDRESS_GENERIC& a, uint32_t* bits) {
  if (silFamily(a) == kSilFamilyIpv4) {
    *bits = 32;
    return a.ipv4.address.addr_b;
  }
  *bits = silFamily(a) == kSilFamilyIpv6 ? 128 : 0;
  return silFamily(a) == kSilFamilyIpv6 ? a.ipv6.address.addr : nullptr;
}

// The network of `address` at `prefixLength` bits.
Status networkAt(const tagSIL_NETADDRESS_GENERIC& address, uint8_t prefixLength, tagSIL_NETADDRESS_GENERIC* out) {
  tagSIL_NETADDRESS_GENERIC a = silNetCopy(&address);
  if (!silIsIpFamily(silFamily(a)) || prefixLength > silFullPrefixLength(silFamily(a))) return kStatusInvalidArg;
  silNetSetPrefixLength(&a, prefixLength);
  return silNetNetworkAddress(&a, out);
}

void flipBit(tagSIL_NETADDRESS_GENERIC& a, uint32_t bit) {
  uint32_t bits = 0;
  uint8_t* bytes = addressBytes(a, &bits);
  if (bytes && bit < bits) bytes[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
}

bool isLoopbackRange(const tagSIL_NETADDRESS_GENERIC& a) {
  if (silFamily(a) == kSilFamilyIpv4) return a.ipv4.address.addr_b[0] == 127;
  if (silFamily(a) == kSilFamilyIpv6) {
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(a.ipv6.address.addr, loopback, 16) == 0;
  }
  return false;
}

void addEntry(PolicySubnetList& list, const tagSIL_NETADDRESS_GENERIC& route, uint32_t kind, bool refuseInside,
              bool numbered) {
  const SilSockAddress address = toSilSockAddress(route);
  (void)subnetListAdd(&list, &address, silNetPrefixLength(route), kind, refuseInside, numbered);
}

// The entry with the longest prefix that contains `half` (first among equals).
const PolicySubnet* longestContaining(PolicySubnetList& list, const tagSIL_NETADDRESS_GENERIC& half) {
  const PolicySubnet* best = nullptr;
  for (PolicySubnet* e = list.peek(nullptr); e; e = list.peek(e)) {
    if (!ipPrefixContains(&e->m_address, &half)) continue;
    if (!best || silNetPrefixLength(e->m_address) > silNetPrefixLength(best->m_address)) best = e;
  }
  return best;
}

// Adds to `include` the blocks of `entry` outside every hole.
Status addAroundHoles(const PolicySubnet& entry, const std::vector<tagSIL_NETADDRESS_GENERIC>& holes,
                      VnicRouteList& include) {
  for (size_t h = 0; h < holes.size(); ++h) {
    const uint8_t length = silNetPrefixLength(holes[h]);
    for (uint8_t depth = 1; depth <= length; ++depth) {
      tagSIL_NETADDRESS_GENERIC block{};
      const Status s = networkAt(holes[h], depth, &block);
      if (failed(s)) return s;
      flipBit(block, depth - 1u);
      bool keep = true;
      for (size_t o = 0; o < holes.size() && keep; ++o) {
        if (o == h) continue;
        if (ipPrefixContains(&block, &holes[o]) || ipPrefixContains(&holes[o], &block)) keep = false;
      }
      if (!keep || !ipPrefixContains(&entry.m_address, &block)) continue;
      if (!isLoopbackRange(block)) (void)include.add(block);
    }
  }
  return kStatusSuccess;
}

}  // namespace

void vnicAddSubnets(PolicySubnetList& policySubnets, const VnicRouteList& routes, bool tunnel, const char* label) {
  for (const tagSIL_NETADDRESS_GENERIC& r : routes.entries()) {
    krv::evt::report(krv::vnicev::EV_VNIC_ADD_SUBNET, kEvtLevelDebug, tunnel ? "Tunnel" : "Passthrough", label, r,
                     uint32_t{silNetPrefixLength(r)});
    addEntry(policySubnets, r, tunnel ? kSubnetTunnel : kSubnetPassthrough, false, false);
  }
}

Status vnicSplitRoute(const tagSIL_NETADDRESS_GENERIC& address, uint8_t prefixLength, VnicRouteList& routes) {
  if (prefixLength >= silFullPrefixLength(silFamily(address))) return kStatusInvalidArg;
  tagSIL_NETADDRESS_GENERIC network{};
  const Status s = networkAt(address, prefixLength, &network);
  if (failed(s)) return s;
  const uint8_t half = static_cast<uint8_t>(prefixLength + 1);
  (void)routes.add(network, half);
  flipBit(network, prefixLength);
  (void)routes.add(network, half);
  return kStatusSuccess;
}

Status vnicSplitRouteList(const VnicRouteList& source, VnicRouteList& routes) {
  for (const tagSIL_NETADDRESS_GENERIC& r : source.entries()) {
    const Status s = vnicSplitRoute(r, silNetPrefixLength(r), routes);
    if (failed(s)) return s;
  }
  return kStatusSuccess;
}

Status vnicComputeIncludeRoutes(PolicySubnetList& policySubnets, const VnicRouteList& localSubnets,
                                const std::vector<SilSockAddress>& dnsServers, VnicRouteList& includeRoutes,
                                const VnicIncludeRouteOptions& options) {
  // DNS servers as tunnelled host routes of order 0.
  VnicRouteList hosts(false);
  for (const SilSockAddress& server : dnsServers) {
    tagSIL_NETADDRESS_GENERIC h = silNetFromSockAddress(&server);
    if (!silIsIpFamily(silFamily(h))) continue;
    silSetPort(&h, 0);
    (void)hosts.add(h, silFullPrefixLength(silFamily(h)));
  }
  vnicAddSubnets(policySubnets, hosts, true, "DNS Server");

  const tagSIL_NETADDRESS_GENERIC v4Default = fixedRoute("0.0.0.0/0");
  const tagSIL_NETADDRESS_GENERIC v6Default = fixedRoute("::/0");
  addEntry(policySubnets, v4Default, kSubnetTunnel, true, true);
  addEntry(policySubnets, v6Default, kSubnetTunnel, true, true);

  if (options.passLocalSubnets) {
    VnicRouteList halves;
    const Status s = vnicSplitRouteList(localSubnets, halves);
    if (failed(s)) return s;
    for (const tagSIL_NETADDRESS_GENERIC& h : halves) addEntry(policySubnets, h, kSubnetPassthrough, false, false);
  }

  // The halves of the defaults and of every local subnet go to the tunnel
  // unless a pass-through entry is their closest container.
  {
    VnicRouteList halves;
    Status s = vnicSplitRoute(v4Default, 0, halves);
    if (succeeded(s)) s = vnicSplitRoute(v6Default, 0, halves);
    if (succeeded(s)) s = vnicSplitRouteList(localSubnets, halves);
    if (failed(s)) return s;
    for (const tagSIL_NETADDRESS_GENERIC& h : halves) {
      const PolicySubnet* container = longestContaining(policySubnets, h);
      if (container && !isTunnelled(*container)) continue;
      addEntry(policySubnets, h, kSubnetTunnel, false, true);
    }
  }

  VnicRouteList multicast(false);
  (void)multicast.add(fixedRoute("224.0.0.0/5"));
  (void)multicast.add(fixedRoute("232.0.0.0/5"));
  vnicAddSubnets(policySubnets, multicast, !options.filterMulticast, "MulticastRoutes");

  for (PolicySubnet* e = policySubnets.peek(nullptr); e; e = policySubnets.peek(e)) {
    if (!isTunnelled(*e)) continue;  // a pass-through entry adds no route
    std::vector<tagSIL_NETADDRESS_GENERIC> holes;
    if (silFamily(e->m_address) == kSilFamilyIpv4) {
      for (PolicySubnet* x = policySubnets.peek(nullptr); x; x = policySubnets.peek(x)) {
        if (isTunnelled(*x) != isTunnelled(*e) && x->m_sequence < e->m_sequence &&
            ipPrefixContains(&e->m_address, &x->m_address)) {
          holes.push_back(x->m_address);
        }
      }
    }
    if (holes.empty()) {
      if (!isLoopbackRange(e->m_address)) (void)includeRoutes.add(e->m_address);
      continue;
    }
    const Status s = addAroundHoles(*e, holes, includeRoutes);
    if (failed(s)) return s;
  }
  return kStatusSuccess;
}

Status vnicComputeIncludeRoutes(PolicySubnetList& policySubnets, const VnicRouteList& localSubnets,
                                const std::vector<SilSockAddress>& dnsServers, VnicRouteList& includeRoutes) {
  uint32_t filter = 0;
  if (failed(krv::configGetDwordSetting(kSettingFilterMulticast, &filter))) filter = 0;
  return vnicComputeIncludeRoutes(policySubnets, localSubnets, dnsServers, includeRoutes,
                                  VnicIncludeRouteOptions{policyLocalSubnetPassthrough(), filter != 0});
}

bool vnicPolicyTunnelsNothing(const VnicRouteList& localSubnets, bool useLocalProxyForPassthrough,
                              const VnicIncludeRouteOptions& options) {
  if (useLocalProxyForPassthrough) return false;
  PolicySubnetList snapshot;
  (void)subnetListSnapshot(&snapshot);
  VnicRouteList include;
  const Status s = vnicComputeIncludeRoutes(snapshot, localSubnets, {}, include, options);
  return s == kStatusSuccess && include.empty();
}

bool vnicPolicyTunnelsNothing(const VnicRouteList& localSubnets) {
  uint32_t filter = 0;
  if (failed(krv::configGetDwordSetting(kSettingFilterMulticast, &filter))) filter = 0;
  return vnicPolicyTunnelsNothing(localSubnets, clientUseLocalProxyForPassthrough() != 0,
                                  VnicIncludeRouteOptions{policyLocalSubnetPassthrough(), filter != 0});
}
