#include "net/routes/route_lookup.h"

#include <cstring>

#include "net/routes/adapter_table.h"
#include "net/routes/sized_copy.h"
#include "core/heap.h"
#include "core/platform_core.h"

namespace {

struct RouteTableState {
  RtLock lock;
  RouteTableHeader* table = nullptr;  // utility heap block
  std::atomic<uint32_t> dirty{0};
};

RouteTableState& routeTableState() {
  static RouteTableState s;
  return s;
}

constexpr uint64_t routeTableSize(uint64_t count) { return 4 + count * sizeof(RouteEntry); }

bool isIpv6LinkScoped(const SilAddress& a) {
  const uint8_t* b = a.m_address.ipv6.addr;
  return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && b[1] == 0x02);
}

// Leading equal bits of two addresses of one family.
uint32_t commonPrefixLength(const SilAddress& a, const SilAddress& b) {
  const bool v6 = silFamily(a) == kSilFamilyIpv6;
  const uint8_t* x = v6 ? a.m_address.ipv6.addr : a.m_address.ipv4.addr_b;
  const uint8_t* y = v6 ? b.m_address.ipv6.addr : b.m_address.ipv4.addr_b;
  const uint32_t bytes = v6 ? 16 : 4;
  uint32_t n = 0;
  for (uint32_t i = 0; i < bytes; ++i) {
    const uint8_t diff = x[i] ^ y[i];
    if (diff == 0) {
      n += 8;
      continue;
    }
    for (int bit = 7; bit >= 0 && !(diff & (1u << bit)); --bit) ++n;
    break;
  }
  return n;
}

// The address of an adapter address, port 0 (IPv6 keeps its scope).
SilAddress plainAddress(const tagSIL_NETADDRESS_GENERIC& a) { return silSockAddressWithoutPort(&a); }

}  // namespace

std::atomic<uint32_t>& routeTableDirtyCounter() { return routeTableState().dirty; }

void routeTableRelease() {
  RouteTableState& s = routeTableState();
  RtLockGuard guard(s.lock);
  if (s.table) heapFree(s.table);
  s.table = nullptr;
}

Status routeTableCopy(uint32_t options, void* buffer, uint32_t size, uint32_t* needed) {
  if (!buffer && size != 0) return kStatusInvalidArg;
  RouteTableState& s = routeTableState();
  uint32_t remembered = 0;
  uint64_t first = 0;
  bool rebuild = false;
  {
    RtLockGuard guard(s.lock);
    remembered = s.dirty.load();
    rebuild = !s.table || remembered != 0;
    if (rebuild) first = s.table ? routeTableSize(s.table->count) + 16 : routeTableSize(32);
  }
  if (rebuild) {
    RouteTableHeader* fresh = nullptr;
    uint64_t tableSize = first;
    for (;;) {
      if (tableSize > UINT32_MAX) return kStatusNoMemory;
      fresh = static_cast<RouteTableHeader*>(heapAlloc(utilityHeap(), tableSize, 0));
      if (!fresh) return kStatusNoMemory;
      fresh->count = 0;
      uint32_t need = 0;
      const Status st = osRouteTableCopy(fresh, static_cast<uint32_t>(tableSize), &need);
      if (st == kStatusMoreData) {
        heapFree(fresh);
        tableSize = need;
        continue;
      }
      if (failed(st)) {
        heapFree(fresh);
        return st;
      }
      break;
    }
    RtLockGuard guard(s.lock);
    if (s.table) heapFree(s.table);
    s.table = fresh;
    s.dirty.compare_exchange_strong(remembered, 0);
  }

  RtLockGuard guard(s.lock);
  if (!s.table) return kStatusFail;
  uint32_t count = 0;
  for (uint32_t i = 0; i < s.table->count; ++i) {
    if (options == 0 || adapterAddressPassesFilter(s.table->entries[i].destination, options)) ++count;
  }
  const uint64_t need = routeTableSize(count);
  if (needed) *needed = static_cast<uint32_t>(need);
  if (size < need) return kStatusMoreData;
  auto* out = static_cast<RouteTableHeader*>(buffer);
  out->count = 0;
  for (uint32_t i = 0; i < s.table->count; ++i) {
    const RouteEntry& e = s.table->entries[i];
    if (options != 0 && !adapterAddressPassesFilter(e.destination, options)) continue;
    std::memcpy(&out->entries[out->count++], &e, sizeof e);
  }
  return kStatusSuccess;
}

uint32_t getAddressScope(const SilAddress* address) {
  if (!address) return 0;
  if (silFamily(*address) == kSilFamilyIpv4) {
    const uint8_t* b = address->m_address.ipv4.addr_b;
    if (b[0] == 10 || (b[0] == 192 && b[1] == 168)) return 5;
    if (b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 224 && b[1] == 0 && b[2] == 0)) return 2;
    if (b[0] == 239) return 8;
    return 14;
  }
  if (silFamily(*address) == kSilFamilyIpv6) {
    const uint8_t* b = address->m_address.ipv6.addr;
    if (b[0] == 0xff) return b[1] & 0x0f;
    static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if ((b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || std::memcmp(b, kLoopback, 16) == 0) return 2;
    return 14;
  }
  return 0;
}

Status routeSelectSource(const SilAddress* destination, uint32_t ifIndex, const AdapterTable* adapters,
                         SilAddress* localAddress) {
  if (!adapters || !destination) return kStatusInvalidArg;
  const AdapterRecord* record = nullptr;
  for (uint32_t i = 0; i < adapters->count; ++i) {
    if (adapters->records[i].ifIndex == ifIndex) {
      record = &adapters->records[i];
      break;
    }
  }
  if (!record || record->addressCount == 0) return kStatusNotFound;

  const uint16_t family = silFamily(*destination);
  const uint32_t scopeD = getAddressScope(destination);
  bool have = false;
  SilAddress candidate{};
  for (uint32_t i = 0; i < record->addressCount && i < kAdapterMaxAddresses; ++i) {
    const tagSIL_NETADDRESS_GENERIC& entry = record->addresses[i].address;
    if (silFamily(entry) != family) continue;
    const SilAddress a = plainAddress(entry);
    if (!have) {
      candidate = a;
      have = true;
      continue;
    }
    if (sockAddressIpEqual(&a, destination)) {
      candidate = a;
      continue;
    }
    const uint32_t scopeC = getAddressScope(&candidate);
    const uint32_t scopeA = getAddressScope(&a);
    if (scopeC != scopeA) {
      if ((scopeC < scopeA && scopeC < scopeD) || (scopeA < scopeC && scopeA >= scopeD)) {
        candidate = a;
        continue;
      }
    }
    if (commonPrefixLength(a, *destination) > commonPrefixLength(candidate, *destination)) candidate = a;
  }
  if (!have) return kStatusNotFound;
  if (localAddress) {
    *localAddress = SilAddress{};
    localAddress->m_address.head.addr_family = family;
    if (family == kSilFamilyIpv4) {
      localAddress->m_address.ipv4.addr = candidate.m_address.ipv4.addr;
    } else {
      std::memcpy(localAddress->m_address.ipv6.addr, candidate.m_address.ipv6.addr, 16);
      localAddress->m_address.ipv6.scope_id = candidate.m_address.ipv6.scope_id;
    }
  }
  return kStatusSuccess;
}

Status routeLookupBest(const SilAddress* destination, SilAddress* localAddress, RouteEntry* route) {
  adapterTableRefresh();
  if (!destination || !route) return kStatusInvalidArg;
  const uint16_t family = silFamily(*destination);
  if (family != kSilFamilyIpv4 && family != kSilFamilyIpv6) return kStatusInvalidArg;

  void* routesBlock = nullptr;
  void* adaptersBlock = nullptr;
  Status s = copyTableToHeap([](void* b, uint32_t size, uint32_t* needed) { return routeTableCopy(0, b, size, needed); },
                       &routesBlock);
  if (succeeded(s) && localAddress) {
    s = copyTableToHeap([](void* b, uint32_t size, uint32_t* needed) { return adapterTableCopy(0, b, size, needed); },
                  &adaptersBlock);
  }
  if (succeeded(s)) {
    uint32_t constraint = 0;
    if (family == kSilFamilyIpv6 && isIpv6LinkScoped(*destination)) constraint = destination->m_address.ipv6.scope_id;
    const tagSIL_NETADDRESS_GENERIC destinationNet = silNetFromAddress(destination);
    const auto* routes = static_cast<const RouteTableHeader*>(routesBlock);
    const RouteEntry* best = nullptr;
    int bestLength = -1;
    for (uint32_t i = 0; i < routes->count; ++i) {
      const RouteEntry& e = routes->entries[i];
      if (constraint != 0 && e.ifIndex != constraint) continue;
      if (silFamily(e.destination) != family) continue;
      uint8_t length = 0;
      if (!silNetPrefixMatch(&destinationNet, &e.destination, &length)) continue;
      if (static_cast<int>(length) > bestLength) {
        best = &e;
        bestLength = length;
      }
    }
    if (!best) {
      s = kStatusNotFound;
    } else {
      std::memcpy(route, best, sizeof *route);
      s = localAddress ? routeSelectSource(destination, best->ifIndex, static_cast<const AdapterTable*>(adaptersBlock),
                                           localAddress)
                       : kStatusSuccess;
    }
  }
  if (routesBlock) heapFree(routesBlock);
  if (adaptersBlock) heapFree(adaptersBlock);
  return s;
}

Status routeGetInterfaceMtu(const SilAddress* localAddress, const SilAddress* destination, uint32_t* mtu) {
  if (!destination || !mtu) return kStatusInvalidArg;
  SilAddress local = localAddress ? *localAddress : SilAddress{};
  local.m_address.ipv4.pad = 0;  // the port
  const uint16_t family = silFamily(local);
  static constexpr uint8_t kZero[16] = {};
  const bool unspecified =
      !localAddress || family == kSilFamilyNone ||
      (family == kSilFamilyIpv4 && local.m_address.ipv4.addr == 0) ||
      (family == kSilFamilyIpv6 && std::memcmp(local.m_address.ipv6.addr, kZero, 16) == 0 &&
       local.m_address.ipv6.scope_id == 0);
  if (unspecified) {
    RouteEntry route{};
    const Status s = routeLookupBest(destination, &local, &route);
    if (failed(s)) return s;
  }
  auto* record = static_cast<AdapterRecord*>(heapAlloc(utilityHeap(), sizeof(AdapterRecord), 0));
  if (!record) return kStatusNoMemory;
  Status s = adapterTableFindByAddress(&local, record);
  if (succeeded(s)) {
    uint32_t current = 0;
    *mtu = succeeded(adapterGetInterfaceMtu(record->ifIndex, &current)) ? current : record->linkMtu;
    s = kStatusSuccess;
  }
  heapFree(record);
  return s;
}

Status routeTableNotSupported(const RouteEntry* entry, uintptr_t) {
  return entry ? kStatusNotSupported : kStatusInvalidArg;
}
