#include "net/routes/adapter_table.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "net/routemsg/routing_messages.h"
#include "net/routes/route_lookup.h"
#include "core/heap.h"
#include "core/platform_core.h"
#include "core/timer.h"
#include "net/os_routes/os_route_monitor.h"

namespace {

struct Listener {
  PAL::DListEntry link;
  AdapterChangeCallback callback;
  void* context;
  bool running;               // its callback runs (on `thread`)
  pthread_t thread;
  bool removeAndSignal;       // an unregistering thread waits on `event`
  bool removeAfterCallback;   // it removed itself from its callback
  RtAutoEvent event;
};

// A notifier queued behind a running delivery.
struct Waiter {
  PAL::DListEntry link;
  RtAutoEvent event;
};

struct AdapterTableState {
  RtLock tableLock;
  AdapterTable* table = nullptr;  // utility heap block
  std::atomic<uint32_t> adapterDirty{0};
  std::atomic<uint32_t> vnicIndex{0};
  std::atomic<uint32_t> generation{0};

  RtLock listenerLock;
  PAL::DList listeners;
  PAL::DList waiters;
  bool delivering = false;
  pthread_t deliveringThread{};  // the delivery's owner while `delivering`

  RtLock watchLock;
  uint32_t pending = 0;
  bool armed = false;
  TimerHandle timer = 0;
};

AdapterTableState& state() {
  static AdapterTableState s;
  return s;
}

Listener* listenerOf(PAL::DListEntry* e) { return containerOf<Listener, &Listener::link>(e); }
Waiter* waiterOf(PAL::DListEntry* e) { return containerOf<Waiter, &Waiter::link>(e); }

void freeListener(Listener* l) {
  rtEventDestroy(&l->event);
  heapDelete(l);
}

// Under the listener lock: makes the caller the owner of the delivery,
// waiting (lock released) behind a running one. The lock is held again on
// return.
void acquireDelivery(AdapterTableState& s) {
  if (!s.delivering) {
    s.delivering = true;
    s.deliveringThread = pthread_self();
    return;
  }
  Waiter w;
  rtAutoEventInit(&w.event);
  PAL::DList::insertTail(&s.waiters, &w.link);
  rtLockRelease(&s.listenerLock);
  rtAutoEventWait(&w.event, nullptr);
  rtLockAcquire(&s.listenerLock);
  PAL::DListEntry::unlink(&w.link);
  rtEventDestroy(&w.event);
  // The previous owner left the delivery flag set for us.
  s.deliveringThread = pthread_self();
}

// Under the listener lock: whether the calling thread delivers (it is inside
// a listener, or owns the delivery for another reason).
bool deliversOnThisThread(const AdapterTableState& s) {
  return s.delivering && pthread_equal(s.deliveringThread, pthread_self());
}

// Under the listener lock: hands the delivery to the first waiter, or ends it.
void releaseDelivery(AdapterTableState& s) {
  if (!s.waiters.empty()) {
    rtAutoEventSignal(&waiterOf(PAL::DList::first(&s.waiters))->event);
  } else {
    s.delivering = false;
  }
}

bool addressMatches(const tagSIL_NETADDRESS_GENERIC& entry, const SilAddress& address) {
  const SilAddress owned = silSockAddressWithoutPort(&entry);
  return sockAddressIpEqual(&address, &owned);
}

bool matchesSilAddress(const SilAddress& a, const SilAddress& b) { return sockAddressIpEqual(&a, &b); }

bool ownsAddress(const AdapterRecord& r, const SilAddress& address) {
  for (uint32_t i = 0; i < r.addressCount && i < kAdapterMaxAddresses; ++i) {
    if (addressMatches(r.addresses[i].address, address)) return true;
  }
  return false;
}

bool isLoopbackFirstAddress(const AdapterRecord& r) {
  if (r.addressCount == 0) return false;
  const tagSIL_NETADDRESS_GENERIC& a = r.addresses[0].address;
  if (silFamily(a) == kSilFamilyIpv4) return a.ipv4.address.addr_b[0] == 127;
  if (silFamily(a) == kSilFamilyIpv6) {
    static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(a.ipv6.address.addr, kLoopback6, 16) == 0;
  }
  return false;
}

// Runs `fn` on the current table under the table lock after a refresh;
// `fallback` when there is no table.
template <typename Fn, typename R>
R withTable(Fn fn, R fallback) {
  adapterTableRefresh();
  AdapterTableState& s = state();
  RtLockGuard guard(s.tableLock);
  if (!s.table) return fallback;
  return fn(*s.table);
}

// --- change watch ------------------------------------------------------------------------

uint32_t adapterWatchTimerFired(void*, void*, uint64_t) {
  AdapterTableState& s = state();
  uint32_t bits = 0;
  {
    RtLockGuard guard(s.watchLock);
    s.armed = false;
    bits = s.pending;
    s.pending = 0;
  }
  if (bits) adapterTableNotifyChange(bits);
  return 0;
}

void adapterWatchRouteMessage(const krvco::InterfaceMessage* address, const krvco::RouteMessage* route,
                              const krvco::LinkMessage* link) {
  uint32_t bit = 0;
  if (address && !isUtunInterface(address->interfaceIndex())) bit |= kAdapterChangeInterfaces;
  if (route && !isUtunInterface(route->interfaceIndex())) bit |= kAdapterChangeRoutes;
  // A link that went down or lost its carrier took its routes with it, with
  // no route message of their own: both tables are stale.
  if (link && !isUtunInterface(link->interfaceIndex())) bit |= kAdapterChangeInterfaces | kAdapterChangeRoutes;
  if (!bit) return;
  AdapterTableState& s = state();
  RtLockGuard guard(s.watchLock);
  s.pending |= bit;
  if (s.armed) tmrCancel(&s.timer, adapterWatchTimerFired, nullptr);
  s.armed = succeeded(tmrSchedule(&s.timer, adapterWatchTimerFired, nullptr, nullptr, kAdapterWatchDelayMs,
                                  kTimerReschedule));
}

Status adapterWatchStart() {
  AdapterTableState& s = state();
  {
    RtLockGuard guard(s.watchLock);
    s.pending = 0;
  }
  const uint32_t wrapper = sil::dns::createServiceWrapper();
  if (wrapper != 0) return static_cast<Status>(wrapper);
  Status result = startOsRouteMonitor();
  if (failed(result)) {
    sil::dns::resetServiceWrapper();
    return result;
  }
  result = addRouteChangeCallback(adapterWatchRouteMessage);
  if (failed(result)) {
    stopOsRouteMonitor();
    sil::dns::resetServiceWrapper();
  }
  return result;
}

void adapterWatchStop() {
  AdapterTableState& s = state();
  removeRouteChangeCallback(adapterWatchRouteMessage);
  {
    RtLockGuard guard(s.watchLock);
    if (s.armed) tmrCancel(&s.timer, adapterWatchTimerFired, nullptr);
    s.armed = false;
    s.pending = 0;
  }
  stopOsRouteMonitor();
  sil::dns::resetServiceWrapper();
}

}  // namespace

// --- lifecycle ---------------------------------------------------------------------------------

Status adapterTableInit() {
  AdapterTableState& s = state();
  s.adapterDirty.store(0);
  routeTableDirtyCounter().store(0);
  {
    RtLockGuard guard(s.tableLock);
    if (s.table) heapFree(s.table);
    s.table = nullptr;
    s.vnicIndex.store(0);
  }
  routeTableRelease();
  {
    RtLockGuard guard(s.listenerLock);
    while (!s.listeners.empty()) freeListener(listenerOf(PAL::DList::removeHead(&s.listeners)));
    s.delivering = false;
  }
  return adapterWatchStart();
}

Status adapterTableShutdown() {
  AdapterTableState& s = state();
  {
    // From inside a listener the shutdown would wait for its own delivery.
    RtLockGuard guard(s.listenerLock);
    if (deliversOnThisThread(s)) return kStatusInvalidState;
  }
  adapterWatchStop();
  s.adapterDirty.store(0);
  {
    RtLockGuard guard(s.tableLock);
    if (s.table) heapFree(s.table);
    s.table = nullptr;
    s.vnicIndex.store(0);
  }
  routeTableDirtyCounter().store(0);
  routeTableRelease();
  // A delivery that is running finishes before the listeners go.
  rtLockAcquire(&s.listenerLock);
  acquireDelivery(s);
  while (!s.listeners.empty()) freeListener(listenerOf(PAL::DList::removeHead(&s.listeners)));
  releaseDelivery(s);
  rtLockRelease(&s.listenerLock);
  return kStatusSuccess;
}

// --- refresh and reads -------------------------------------------------------------------------

Status adapterTableRefresh() {
  AdapterTableState& s = state();
  uint32_t remembered = 0;
  uint64_t size = 0;
  {
    RtLockGuard guard(s.tableLock);
    remembered = s.adapterDirty.load();
    if (s.table && remembered == 0) return kStatusSuccess;
    size = s.table ? uint64_t{s.table->count} * sizeof(AdapterRecord) + 10 : adapterTableSize(16);
  }
  AdapterTable* fresh = nullptr;
  for (;;) {
    if (size > UINT32_MAX) return kStatusNoMemory;
    fresh = static_cast<AdapterTable*>(heapAlloc(utilityHeap(), size, kHeapNoZero));
    if (!fresh) return kStatusNoMemory;
    uint32_t needed = 0;
    const Status st = adapterEnumerateInto(fresh, static_cast<uint32_t>(size), &needed);
    if (st == kStatusMoreData) {
      heapFree(fresh);
      size = needed;
      continue;
    }
    if (failed(st)) {
      heapFree(fresh);
      return st;
    }
    break;
  }
  uint32_t vnic = 0;
  for (uint32_t i = 0; i < fresh->count; ++i) {
    AdapterRecord& r = fresh->records[i];
    if (isLoopbackFirstAddress(r)) {
      r.flags |= ADAPTER_FLAG_LOOPBACK;
    } else {
      r.flags &= ~ADAPTER_FLAG_LOOPBACK;
    }
    if (r.flags & ADAPTER_FLAG_VNIC) vnic = r.ifIndex;
  }
  RtLockGuard guard(s.tableLock);
  if (s.table) heapFree(s.table);
  s.table = fresh;
  s.vnicIndex.store(vnic);
  s.adapterDirty.compare_exchange_strong(remembered, 0);
  s.generation.fetch_add(1);
  return kStatusSuccess;
}

uint32_t adapterTableTunnelIfIndex() {
  adapterTableRefresh();
  return state().vnicIndex.load();
}

uint32_t adapterTableGeneration() {
  adapterTableRefresh();
  return state().generation.load();
}

bool adapterAddressPassesFilter(const tagSIL_NETADDRESS_GENERIC& address, uint32_t options) {
  const uint16_t family = silFamily(address);
  switch (options & 0x3) {
    case 1:
      if (family != kSilFamilyIpv4) return false;
      break;
    case 2:
      if (family != kSilFamilyIpv6) return false;
      break;
    case 3:
      if (family != kSilFamilyIpv4 && family != kSilFamilyIpv6) return false;
      break;
    default:
      break;
  }
  if (!(options & 0xC)) return true;
  const uint8_t* b4 = address.ipv4.address.addr_b;
  const uint8_t* b6 = address.ipv6.address.addr;
  static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool loopback = (family == kSilFamilyIpv4 && b4[0] == 127) ||
                        (family == kSilFamilyIpv6 && std::memcmp(b6, kLoopback6, 16) == 0);
  if (loopback) return false;
  if (options & 0x8) {
    if (family == kSilFamilyIpv4 && ((b4[0] == 169 && b4[1] == 254) || (b4[0] == 224 && b4[1] == 0 && b4[2] == 0))) {
      return false;
    }
    if (family == kSilFamilyIpv6 && ((b6[0] == 0xfe && (b6[1] & 0xc0) == 0x80) || (b6[0] == 0xff && b6[1] == 0x02))) {
      return false;
    }
  }
  return true;
}

Status adapterTableCopy(uint32_t options, void* buffer, uint32_t size, uint32_t* needed) {
  if (!buffer && size != 0) return kStatusInvalidArg;
  const Status refreshed = adapterTableRefresh();
  if (failed(refreshed)) return refreshed;
  AdapterTableState& s = state();
  RtLockGuard guard(s.tableLock);
  if (!s.table) return kStatusFail;
  const bool withAddresses = options & kAdapterCopyWithAddresses;
  uint32_t count = 0;
  for (uint32_t i = 0; i < s.table->count; ++i) {
    if (!withAddresses || s.table->records[i].addressCount != 0) ++count;
  }
  const uint64_t need = adapterTableSize(count);
  if (need > UINT32_MAX) return kStatusNoMemory;
  if (needed) *needed = static_cast<uint32_t>(need);
  if (size < need) return kStatusMoreData;

  auto* out = static_cast<AdapterTable*>(buffer);
  out->count = 0;
  out->reserved = 0;
  for (uint32_t i = 0; i < s.table->count; ++i) {
    const AdapterRecord& r = s.table->records[i];
    if (withAddresses && r.addressCount == 0) continue;
    std::memcpy(&out->records[out->count++], &r, sizeof r);
  }
  if (options == 0) return kStatusSuccess;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < out->count; ++i) {
    AdapterRecord& r = out->records[i];
    if (options & kAdapterCopyIpv4Only) {
      uint32_t n = 0;
      for (uint32_t a = 0; a < r.addressCount && a < kAdapterMaxAddresses; ++a) {
        if (adapterAddressPassesFilter(r.addresses[a].address, options & 0xF)) r.addresses[n++] = r.addresses[a];
      }
      for (uint32_t a = n; a < r.addressCount && a < kAdapterMaxAddresses; ++a) r.addresses[a] = AdapterAddress{};
      r.addressCount = n;
    }
    if (withAddresses && r.addressCount == 0) continue;
    if (kept != i) std::memmove(&out->records[kept], &r, sizeof r);
    ++kept;
  }
  out->count = kept;
  return kStatusSuccess;
}

bool adapterTableFindAddress(const SilAddress* address, uint32_t ifIndex) {
  if (!address) return false;
  return withTable(
      [&](const AdapterTable& t) {
        for (uint32_t i = 0; i < t.count; ++i) {
          const AdapterRecord& r = t.records[i];
          if (ownsAddress(r, *address)) return ifIndex == 0 || r.ifIndex == ifIndex;
        }
        return false;
      },
      false);
}

namespace {

// Runs `use` on the last record owning the address (under the table lock).
template <typename Use>
Status withLastOwner(const SilAddress& address, Use use) {
  return withTable(
      [&](const AdapterTable& t) {
        const AdapterRecord* found = nullptr;
        for (uint32_t i = 0; i < t.count; ++i) {
          if (ownsAddress(t.records[i], address)) found = &t.records[i];
        }
        if (!found) return kStatusNotFound;
        use(*found);
        return kStatusSuccess;
      },
      kStatusNotFound);
}

}  // namespace

Status adapterTableFindByAddress(const SilAddress* address, AdapterRecord* record) {
  if (!address || !record) return kStatusInvalidArg;
  return withLastOwner(*address, [&](const AdapterRecord& r) { std::memcpy(record, &r, sizeof *record); });
}

Status adapterTableFindIndexByAddress(const SilAddress* address, uint32_t* ifIndex) {
  if (!address) return kStatusInvalidArg;
  return withLastOwner(*address, [&](const AdapterRecord& r) {
    if (ifIndex) *ifIndex = r.ifIndex;
  });
}

bool adapterTableIsDnsServer(const SilAddress* address) {
  if (!address) return false;
  return withTable(
      [&](const AdapterTable& t) {
        for (uint32_t i = 0; i < t.count; ++i) {
          const AdapterRecord& r = t.records[i];
          if (r.flags & ADAPTER_FLAG_VNIC) continue;
          for (uint32_t d = 0; d < r.dnsServerCount && d < kAdapterMaxDnsServers; ++d) {
            if (matchesSilAddress(r.dnsServers[d], *address)) return true;
          }
        }
        return false;
      },
      false);
}

bool adapterTableHasDnsServers() {
  return withTable(
      [](const AdapterTable& t) {
        for (uint32_t i = 0; i < t.count; ++i) {
          if (!(t.records[i].flags & ADAPTER_FLAG_VNIC) && t.records[i].dnsServerCount != 0) return true;
        }
        return false;
      },
      false);
}

// --- listeners ----------------------------------------------------------------------------------

Status adapterTableRegisterListener(AdapterChangeCallback callback, void* context) {
  if (!callback) return kStatusInvalidArg;
  auto* l = heapNew<Listener>(utilityHeap(), 0);
  if (!l) return kStatusNoMemory;
  l->callback = callback;
  l->context = context;
  if (failed(rtAutoEventInit(&l->event))) {
    heapDelete(l);
    return kStatusNoMemory;
  }
  AdapterTableState& s = state();
  RtLockGuard guard(s.listenerLock);
  PAL::DList::insertTail(&s.listeners, &l->link);
  return kStatusSuccess;
}

Status adapterTableUnregisterListener(AdapterChangeCallback callback) {
  if (!callback) return kStatusInvalidArg;
  AdapterTableState& s = state();
  rtLockAcquire(&s.listenerLock);
  Listener* found = nullptr;
  for (PAL::DListEntry* e = s.listeners.next; e != &s.listeners; e = e->next) {
    if (listenerOf(e)->callback == callback) {
      found = listenerOf(e);
      break;
    }
  }
  if (!found || found->removeAndSignal || found->removeAfterCallback) {
    rtLockRelease(&s.listenerLock);
    return kStatusFail;
  }
  if (!found->running) {
    PAL::DListEntry::unlink(&found->link);
    rtLockRelease(&s.listenerLock);
    freeListener(found);
    return kStatusSuccess;
  }
  if (pthread_equal(found->thread, pthread_self())) {
    found->removeAfterCallback = true;
    rtLockRelease(&s.listenerLock);
    return kStatusSuccess;
  }
  found->removeAndSignal = true;
  rtLockRelease(&s.listenerLock);
  rtAutoEventWait(&found->event, nullptr);  // the delivery unlinks it after its callback
  freeListener(found);
  return kStatusSuccess;
}

Status adapterTableNotifyChange(uint32_t flags) {
  AdapterTableState& s = state();
  if (flags & kAdapterChangeInterfaces) s.adapterDirty.fetch_add(1);
  if (flags & kAdapterChangeRoutes) routeTableDirtyCounter().fetch_add(1);

  rtLockAcquire(&s.listenerLock);
  acquireDelivery(s);
  PAL::DListEntry* e = s.listeners.next;
  while (e != &s.listeners) {
    Listener* l = listenerOf(e);
    if (l->removeAndSignal || l->removeAfterCallback) {
      e = e->next;
      continue;
    }
    l->running = true;
    l->thread = pthread_self();
    rtLockRelease(&s.listenerLock);
    l->callback(flags, l->context);
    rtLockAcquire(&s.listenerLock);
    l->running = false;
    e = l->link.next;
    if (l->removeAndSignal) {
      PAL::DListEntry::unlink(&l->link);
      rtAutoEventSignal(&l->event);  // the unregistering thread frees it
    } else if (l->removeAfterCallback) {
      PAL::DListEntry::unlink(&l->link);
      freeListener(l);
    }
  }
  releaseDelivery(s);
  rtLockRelease(&s.listenerLock);
  return kStatusSuccess;
}

Status netStartDnsQuery(const char* name, uint64_t families, sil::dns::DnsQueryCallback callback, void* context) {
  return sil::dns::DnsQueryContext::start(name, families, callback, context);
}
