#include "net/roam/roam_ranking.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "net/roam/roam_events.h"
#include "net/routes/route_lookup.h"
#include "net/routes/sized_copy.h"
#include "core/heap.h"
#include "services/hvx/hvx_services.h"

namespace {

using Net = tagSIL_NETADDRESS_GENERIC;
using namespace krv::roam;

constexpr uint32_t kLoopbackOrTunnel = ADAPTER_FLAG_LOOPBACK | ADAPTER_FLAG_UTUN;
constexpr uint32_t kAdapterFlagNotRanked = 0x800;

template <typename T>
int threeWay(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

bool loopbackOrTunnel(const RoamInterface& r) { return (r.adapter.flags & kLoopbackOrTunnel) != 0; }

uint32_t addressCount(const RoamInterface& r) { return std::min(r.adapter.addressCount, kAdapterMaxAddresses); }

Net withoutPort(Net n) {
  silSetPort(&n, 0);  // refused (nothing to clear) for other families
  return n;
}

std::vector<Net> listOf(const RoamInterface& r, AddressListKind kind) {
  std::vector<Net> list;
  switch (kind) {
    case AddressListKind::Addresses:
      for (uint32_t i = 0; i < addressCount(r); ++i) list.push_back(withoutPort(r.adapter.addresses[i].address));
      break;
    case AddressListKind::Gateways:
      for (uint32_t i = 0; i < std::min(r.adapter.gatewayCount, kAdapterMaxGateways); ++i) {
        list.push_back(silNetFromAddress(&r.adapter.gateways[i]));
      }
      break;
    case AddressListKind::DnsServers:
      for (uint32_t i = 0; i < std::min(r.adapter.dnsServerCount, kAdapterMaxDnsServers); ++i) {
        list.push_back(silNetFromAddress(&r.adapter.dnsServers[i]));
      }
      break;
  }
  return list;
}

bool before(const Net& a, const Net& b) { return silSockAddressCompare(&a, &b) < 0; }

std::u16string_view displayName(const RoamInterface& r) {
  const char16_t* name = r.adapter.interfaceName;
  const size_t length = std::find(name, name + kAdapterNameUnits, u'\0') - name;
  if (length == 0 || length == kAdapterNameUnits) return u"Unnamed Adapter";
  return {name, length};
}

const char* stabilityMark(const RoamInterface& r) { return r.linkState != kRoamLinkUp ? "UNSTABLE" : "STABLE"; }

void logAddressChanged(const RoamInterface& r, const Net& address) {
  krv::evt::report(EV_ROAM_ADDRESS_CHANGED, kEvtLevelDebug, displayName(r), address, stabilityMark(r));
}

bool wifiFieldsDiffer(const RoamInterface& o, const RoamInterface& n) {
  return o.ssidLength != n.ssidLength || std::memcmp(o.ssid, n.ssid, sizeof o.ssid) != 0 ||
         o.bssidLength != n.bssidLength || std::memcmp(o.bssid, n.bssid, sizeof o.bssid) != 0;
}

// --- ranking -------------------------------------------------------------------

bool isLoopbackAddress(const Net& a) {
  if (silFamily(a) == kSilFamilyIpv4) return a.ipv4.address.addr_b[0] == 127;
  if (silFamily(a) != kSilFamilyIpv6) return false;
  static constexpr uint8_t kIpv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.ipv6.address.addr, kIpv6Loopback, 16) == 0;
}

bool eligible(const RoamInterface& r) {
  if (r.rank != 0 || r.hide != 0 || r.linkState == kRoamLinkDown || addressCount(r) == 0) return false;
  if (r.adapter.flags & (kLoopbackOrTunnel | kAdapterFlagNotRanked)) return false;
  for (uint32_t i = 0; i < addressCount(r); ++i) {
    if (isLoopbackAddress(r.adapter.addresses[i].address)) return false;
  }
  return true;
}

bool dualStack(const RoamInterface& r) {
  bool v4 = false, v6 = false;
  for (uint32_t i = 0; i < addressCount(r); ++i) {
    const uint16_t family = silFamily(r.adapter.addresses[i].address);
    v4 |= family == kSilFamilyIpv4;
    v6 |= family == kSilFamilyIpv6;
  }
  return v4 && v6;
}

bool atSystemSpeed(const RoamInterface& r) { return r.reportedRxSpeed == r.adapter.linkSpeedRx; }

bool isDefaultRoute(const RouteEntry& e) {
  const bool ip = e.destinationFamily == kSilFamilyIpv4 || e.destinationFamily == kSilFamilyIpv6;
  return !ip || silNetPrefixLength(e.destination) == 0;
}

// The lowest metric of the record's default routes (UINT32_MAX without one):
// the preference the machine's own routing gives the interface.
uint32_t defaultRouteMetric(const RoamInterface& r, const RouteTableHeader* routes) {
  uint32_t metric = UINT32_MAX;
  for (uint32_t i = 0; i < routes->count; ++i) {
    const RouteEntry& e = routes->entries[i];
    if (e.ifIndex == r.adapter.ifIndex && isDefaultRoute(e)) metric = std::min(metric, e.metric);
  }
  return metric;
}

// Whether the later eligible record `e` replaces the candidate `c`. With the
// route list (the default-route pass), the lower default-route metric comes
// right after the selection bias: the machine's routing prefers that
// interface, so link speed and address families do not overrule it.
bool replacesCandidate(const RoamInterface& e, const RoamInterface& c, const RouteTableHeader* routes) {
  const auto cBias = static_cast<int32_t>(c.interfaceSelectionBias);
  const auto eBias = static_cast<int32_t>(e.interfaceSelectionBias);
  if (cBias != eBias) return cBias > eBias;
  if (routes) {
    const uint32_t cMetric = defaultRouteMetric(c, routes);
    const uint32_t eMetric = defaultRouteMetric(e, routes);
    if (cMetric != eMetric) return eMetric < cMetric;
  }
  if (atSystemSpeed(c) && atSystemSpeed(e)) {
    if ((c.adapter.flags & ADAPTER_FLAG_CELLULAR) && (e.adapter.flags & ADAPTER_FLAG_WIFI)) return true;
    if ((c.adapter.flags & ADAPTER_FLAG_WIFI) && (e.adapter.flags & ADAPTER_FLAG_CELLULAR)) return false;
  }
  if (c.adapter.linkSpeedRx != e.adapter.linkSpeedRx) return c.adapter.linkSpeedRx < e.adapter.linkSpeedRx;
  const bool cDual = dualStack(c);
  if (cDual || dualStack(e)) return !cDual;
  return c.hvxState != kHvxStateLivePath && e.hvxState == kHvxStateLivePath;
}

void traceRoutes(const RouteTableHeader* routes) {
  krv::evt::report(EV_ROAM_ROUTE_HDR, kEvtLevelDebug, "Rank Adapters", routes->count);
  for (uint32_t i = 0; i < routes->count; ++i) {
    const RouteEntry& e = routes->entries[i];
    krv::evt::report(EV_ROAM_ROUTE_ENTRY, kEvtLevelDebug, e.destination, e.metric, e.ifIndex, e.gateway,
                     e.hasGateway, e.destinationFamily);
  }
}

// The address keys of a ranked record, and the order of its addresses.
void assignAddressKeys(RoamInterface& r, uint32_t preference) {
  std::memset(r.addressKeys, 0, sizeof r.addressKeys);
  if (r.rank == 0) return;
  const uint32_t count = addressCount(r);
  if (count == 0) {
    r.rank = 0;
    return;
  }
  bool anyUsed = false;
  for (uint32_t i = 0; i < count; ++i) {
    const Net& a = r.adapter.addresses[i].address;
    const uint16_t family = silFamily(a);
    const SilAddress plain = silSockAddressWithoutPort(&a);
    const uint32_t scope = getAddressScope(&plain);
    const bool v4 = family == kSilFamilyIpv4;
    const bool v6 = family == kSilFamilyIpv6;
    const bool used = (preference != kRoamIpv4Only || v4) && (v6 || preference != kRoamIpv6Only) && scope > 4;
    if (!used) continue;
    anyUsed = true;
    uint32_t key = r.rank << 24 | i;
    if ((preference == kRoamPreferIpv4 && v6) || (preference == kRoamPreferIpv6 && v4)) key += kRoamKeyNonPreferredFamily;
    if (scope > 13) key += kRoamKeyGlobalScope;
    r.addressKeys[i] = key;
  }
  if (!anyUsed) {
    r.rank = 0;
    return;
  }
  // Stable insertion sort by key - 1 (unsigned): used addresses first in key
  // order, unused ones (key 0) last in their old order.
  for (uint32_t i = 1; i < count; ++i) {
    const AdapterAddress entry = r.adapter.addresses[i];
    const uint32_t key = r.addressKeys[i];
    uint32_t j = i;
    while (j > 0 && r.addressKeys[j - 1] - 1 > key - 1) {
      r.adapter.addresses[j] = r.adapter.addresses[j - 1];
      r.addressKeys[j] = r.addressKeys[j - 1];
      --j;
    }
    r.adapter.addresses[j] = entry;
    r.addressKeys[j] = key;
  }
}

}  // namespace

int silSockAddressCompare(const Net* a, const Net* b) {
  if (!a) return -1;
  if (!b) return 1;
  const uint16_t fa = silFamily(*a);
  const uint16_t fb = silFamily(*b);
  if (fa != fb) return static_cast<int>(fa) - static_cast<int>(fb);
  if (fa == kSilFamilyIpv4) {
    if (const int order = threeWay(ntohl(a->ipv4.address.addr), ntohl(b->ipv4.address.addr))) return order;
    if (const int port = static_cast<int>(ntohs(a->ipv4.address.port)) - ntohs(b->ipv4.address.port)) return port;
    return threeWay(a->ipv4.prefix_length, b->ipv4.prefix_length);
  }
  if (fa == kSilFamilyIpv6) {
    const tagSIL_NETADDRESS_IPV6& x = a->ipv6;
    const tagSIL_NETADDRESS_IPV6& y = b->ipv6;
    if (const int order = std::memcmp(x.address.addr, y.address.addr, 16)) return order < 0 ? -1 : 1;
    if (const int order = threeWay(x.address.scope_id, y.address.scope_id)) return order;
    if (const int port = static_cast<int>(ntohs(x.address.port)) - ntohs(y.address.port)) return port;
    if (const int order = threeWay(ntohl(x.address.flow_info), ntohl(y.address.flow_info))) return order;
    return threeWay(x.prefix_length, y.prefix_length);
  }
  return 0;
}

std::vector<Net> roamAddressListDifference(const RoamInterface& a, const RoamInterface& b, AddressListKind kind) {
  std::vector<Net> left = listOf(a, kind);
  std::vector<Net> right = listOf(b, kind);
  std::sort(left.begin(), left.end(), before);
  std::sort(right.begin(), right.end(), before);
  std::vector<Net> result;
  std::set_difference(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(result), before);
  std::set_difference(right.begin(), right.end(), left.begin(), left.end(), std::back_inserter(result), before);
  return result;
}

void roamLogAdapterEvent(const RoamInterface& record, RoamAdapterEvent event) {
  if (loopbackOrTunnel(record)) return;
  const uint8_t* hardware = &record.adapter.hardwareAddressLength;  // a count and 16 bytes
  if (event == RoamAdapterEvent::Added) {
    krv::evt::report(EV_ROAM_ADD_INTERFACE, kEvtLevelDebug, displayName(record), hardware, record.adapter.ifIndex);
  } else {
    krv::evt::report(EV_ROAM_DELETE_INTERFACE, kEvtLevelDebug, displayName(record), hardware, record.adapter.ifIndex);
  }
}

bool roamUpdateStability(const RoamTableBlock* oldBlock, const RoamTableBlock* newBlock) {
  bool changed = oldBlock->count != newBlock->count;
  for (uint32_t i = 0; i < newBlock->count; ++i) {
    const RoamInterface& n = newBlock->records[i];
    bool known = false;
    for (uint32_t j = 0; j < oldBlock->count; ++j) {
      const RoamInterface& o = oldBlock->records[j];
      if (o.adapter.ifIndex != n.adapter.ifIndex) continue;
      known = true;
      bool differs = false;
      if (n.adapter.linkConnected && !o.adapter.linkConnected) {
        roamLogAdapterEvent(n, RoamAdapterEvent::Added);
        differs = true;
      } else if (o.adapter.linkConnected && !n.adapter.linkConnected) {
        roamLogAdapterEvent(o, RoamAdapterEvent::Deleted);
        differs = true;
      }
      const bool bothLoopbackOrTunnel = loopbackOrTunnel(o) && loopbackOrTunnel(n);
      if (!bothLoopbackOrTunnel) {
        const auto addresses = roamAddressListDifference(o, n, AddressListKind::Addresses);
        for (const Net& a : addresses) logAddressChanged(n, a);
        if (!addresses.empty()) differs = true;
        if (!roamAddressListDifference(o, n, AddressListKind::Gateways).empty()) differs = true;
      }
      if (wifiFieldsDiffer(o, n)) differs = true;
      if (o.localNetworking != n.localNetworking || o.interfaceSelectionBias != n.interfaceSelectionBias ||
          o.adapter.flags != n.adapter.flags) {
        differs = true;
      } else if (!loopbackOrTunnel(o) && !changed && !differs) {
        differs = !roamAddressListDifference(o, n, AddressListKind::DnsServers).empty();
      }
      if (differs) changed = true;
    }
    if (!known) {
      if (!loopbackOrTunnel(n)) {
        roamLogAdapterEvent(n, RoamAdapterEvent::Added);
        for (uint32_t k = 0; k < addressCount(n); ++k) logAddressChanged(n, n.adapter.addresses[k].address);
      }
      changed = true;
    }
  }
  for (uint32_t j = 0; j < oldBlock->count; ++j) {
    const RoamInterface& o = oldBlock->records[j];
    bool present = false;
    for (uint32_t i = 0; i < newBlock->count && !present; ++i) present = newBlock->records[i].adapter.ifIndex == o.adapter.ifIndex;
    if (present) continue;
    roamLogAdapterEvent(o, RoamAdapterEvent::Deleted);
    changed = true;
  }
  return changed;
}

const RouteEntry* roamFindDefaultRoute(const RoamInterface& record, const RouteTableHeader* routes) {
  if (!routes) return nullptr;
  for (uint32_t i = 0; i < routes->count; ++i) {
    const RouteEntry& e = routes->entries[i];
    if (e.ifIndex == record.adapter.ifIndex && isDefaultRoute(e)) return &e;
  }
  return nullptr;
}

uint32_t roamAssignRanks(RoamTableBlock* block, uint32_t next, const RouteTableHeader* routes) {
  for (;;) {
    RoamInterface* candidate = nullptr;
    for (uint32_t i = 0; i < block->count; ++i) {
      RoamInterface& e = block->records[i];
      if (!eligible(e)) continue;
      if (routes && !roamFindDefaultRoute(e, routes)) continue;
      if (!candidate || replacesCandidate(e, *candidate, routes)) candidate = &e;
    }
    if (!candidate) return next;
    candidate->rank = next++;
  }
}

bool roamRankAdapters(RoamTableBlock* block, bool prioritizeDefaultGateways, bool tracing, uint32_t addressTypePreference) {
  if (!block) return false;
  for (uint32_t i = 0; i < block->count; ++i) {
    block->records[i].previousRank = block->records[i].rank;
    block->records[i].rank = 0;
  }
  uint32_t next = 1;
  if (prioritizeDefaultGateways) {
    void* routes = nullptr;
    const Status s = copyTableToHeap(
        [](void* buffer, uint32_t size, uint32_t* needed) { return routeTableCopy(0, buffer, size, needed); }, &routes);
    if (succeeded(s)) {
      const auto* list = static_cast<const RouteTableHeader*>(routes);
      next = roamAssignRanks(block, 1, list);
      if (tracing) traceRoutes(list);
      heapFree(routes);
    }
  }
  roamAssignRanks(block, next, nullptr);
  bool changed = false;
  for (uint32_t i = 0; i < block->count; ++i) {
    RoamInterface& r = block->records[i];
    assignAddressKeys(r, addressTypePreference);
    if (r.rank != r.previousRank) changed = true;
  }
  return changed;
}
