#include "base/ip/subnet_list.h"

#include <atomic>
#include <new>

namespace {

// The process-wide list and the lock every global operation holds.
RtLock gGlobalLock;

PolicySubnetList& globalList() {
  static PolicySubnetList list;
  return list;
}

class GlobalGuard {
 public:
  GlobalGuard() { palLockAcquire(&gGlobalLock); }
  ~GlobalGuard() { palLockRelease(&gGlobalLock); }
  GlobalGuard(const GlobalGuard&) = delete;
  GlobalGuard& operator=(const GlobalGuard&) = delete;
};

PolicySubnet* copyOf(const PolicySubnet& source) {
  auto* copy = new (std::nothrow) PolicySubnet{};
  if (!copy) return nullptr;
  copy->m_address = source.m_address;
  copy->m_kind = source.m_kind;
  copy->m_sequence = source.m_sequence;
  return copy;
}

// Appends copies of every entry of `source` to `out`.
Status appendCopies(PolicySubnetList* source, PolicySubnetList* out) {
  for (PolicySubnet* e = lockedListPeek(source, static_cast<PolicySubnet*>(nullptr)); e;
       e = lockedListPeek(source, e)) {
    PolicySubnet* copy = copyOf(*e);
    if (!copy) return kStatusNoMemory;
    out->append(copy);
  }
  return kStatusSuccess;
}

}  // namespace

PolicySubnetList::~PolicySubnetList() { subnetListClear(this); }

void policySubnetInit(PolicySubnet* entry, const SilSockAddress* address, uint8_t prefixLength, uint32_t kind) {
  if (!entry) return;
  *entry = PolicySubnet{};
  entry->m_link.m_forward = entry->m_link.m_back = &entry->m_link;
  entry->m_link.m_pObject = entry;
  entry->m_kind = kind;
  if (!address) return;
  const SilAddress a = silSockAddressWithoutPort(address);
  entry->m_address = silNetFromAddress(&a);
  if (silFamily(entry->m_address) == kSilFamilyIpv6) entry->m_address.ipv6.address.scope_id = 0;
  silNetSetPrefixLength(&entry->m_address, prefixLength);
}

Status subnetListInsert(PolicySubnetList* list, PolicySubnet* entry, bool refuseInside, bool numbered) {
  if (!list || !entry) return kStatusInvalidArg;
  if (refuseInside) {
    for (PolicySubnet* e = lockedListPeek(list, static_cast<PolicySubnet*>(nullptr)); e; e = lockedListPeek(list, e)) {
      if (ipPrefixContains(&e->m_address, &entry->m_address)) return kStatusAlreadyExists;
    }
  }
  list->m_lock.acquire();
  entry->m_sequence = numbered ? list->m_nextSequence++ : 0;
  list->m_lock.release();
  list->append(entry);
  return kStatusSuccess;
}

Status subnetListAdd(PolicySubnetList* list, const SilSockAddress* address, uint8_t prefixLength, uint32_t kind,
                     bool refuseInside, bool numbered) {
  if (!list) return kStatusInvalidArg;
  auto* entry = new (std::nothrow) PolicySubnet{};
  if (!entry) return kStatusNoMemory;
  policySubnetInit(entry, address, prefixLength, kind);
  const Status s = subnetListInsert(list, entry, refuseInside, numbered);
  if (failed(s)) delete entry;
  return s;
}

void subnetListClear(PolicySubnetList* list) {
  if (!list) return;
  lockedListClear(list);
  list->m_lock.acquire();
  list->m_nextSequence = 1;
  list->m_lock.release();
}

Status subnetListCollectInside(const PolicySubnet* entry, PolicySubnetList* source, PolicySubnetList* out) {
  if (!entry || !source || !out) return kStatusInvalidArg;
  for (PolicySubnet* e = lockedListPeek(source, static_cast<PolicySubnet*>(nullptr)); e;
       e = lockedListPeek(source, e)) {
    if ((e->m_kind == 0) == (entry->m_kind == 0)) continue;
    if (e->m_sequence >= entry->m_sequence) continue;
    if (!ipPrefixContains(&entry->m_address, &e->m_address)) continue;
    const SilSockAddress address = toSockAddrRecord(&e->m_address);
    const Status s =
        subnetListAdd(out, &address, silNetPrefixLength(e->m_address), e->m_kind, false, true);
    if (failed(s)) return s;
  }
  return kStatusSuccess;
}

void globalSubnetListClear() {
  GlobalGuard guard;
  subnetListClear(&globalList());
}

Status globalSubnetListAdd(const SilSockAddress* address, uint8_t prefixLength, uint32_t kind, bool refuseInside,
                           bool numbered) {
  GlobalGuard guard;
  return subnetListAdd(&globalList(), address, prefixLength, kind, refuseInside, numbered);
}

Status subnetListSnapshot(PolicySubnetList* out) {
  if (!out) return kStatusInvalidArg;
  GlobalGuard guard;
  PolicySubnetList& list = globalList();
  out->m_lock.acquire();
  out->m_nextSequence = list.m_nextSequence;
  out->m_lock.release();
  return appendCopies(&list, out);
}

Status globalSubnetListReplace(PolicySubnetList* source) {
  if (!source) return kStatusInvalidArg;
  GlobalGuard guard;
  PolicySubnetList& list = globalList();
  subnetListClear(&list);
  list.m_nextSequence = source->m_nextSequence;
  return appendCopies(source, &list);
}

namespace {
std::atomic<bool> g_localSubnetPassthrough{false};
}  // namespace

bool policyLocalSubnetPassthrough() { return g_localSubnetPassthrough.load(std::memory_order_acquire); }
void policySetLocalSubnetPassthrough(bool on) { g_localSubnetPassthrough.store(on, std::memory_order_release); }
