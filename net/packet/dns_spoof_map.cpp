#include "net/packet/dns_spoof_map.h"

#include <arpa/inet.h>

#include "core/heap.h"

namespace {

constexpr uint32_t kSlotCount = 256;
constexpr uint32_t kWindowSize = 256;

void unlinkSlot(DnsSpoofSlot* s, uint32_t i) {
  s[s[i].previous].next = s[i].next;
  s[s[i].next].previous = s[i].previous;
}

void insertFront(DnsSpoofSlot* s, uint32_t i) {
  s[i].previous = 0;
  s[i].next = s[0].next;
  s[s[0].next].previous = static_cast<uint16_t>(i);
  s[0].next = static_cast<uint16_t>(i);
}

DnsSpoofSlotTable* newSlotTable(uint32_t windowBase) {
  auto* t = static_cast<DnsSpoofSlotTable*>(heapAlloc(utilityHeap(), sizeof(DnsSpoofSlotTable), kHeapNoZero));
  if (t == nullptr) return nullptr;
  t->slots[0] = DnsSpoofSlot{0, 0, 0};
  t->head = &t->slots[0];
  t->nextFreeSlot = 1;
  t->windowBase = windowBase;
  return t;
}

tagSIL_NETADDRESS_GENERIC ipv4Address(uint32_t address) { return silNetIpv4Prefix(address, 32); }

}  // namespace

bool DnsSpoofSlotTable::findAndPromote(uint32_t& address) {
  uint32_t steps = 0;
  for (uint32_t i = slots[0].next; i != 0 && steps < kSlotCount; i = slots[i].next, ++steps) {
    if (slots[i].realAddress != address) continue;
    unlinkSlot(slots, i);
    insertFront(slots, i);
    address = htonl(windowBase + i);
    return true;
  }
  return false;
}

bool DnsSpoofSlotTable::findOrAdd(uint32_t& address) {
  if (findAndPromote(address)) return true;
  uint32_t i;
  if (nextFreeSlot < kSlotCount) {
    i = nextFreeSlot++;
  } else {
    i = slots[0].previous;  // the least recently used mapping gives way
    unlinkSlot(slots, i);
  }
  slots[i].realAddress = address;
  insertFront(slots, i);
  address = htonl(windowBase + i);
  return true;
}

DnsSpoofAddressMap::DnsSpoofAddressMap(const tagSIL_NETADDRESS_GENERIC& range, SpoofLocalAddressSource* source)
    : source_(source), range_(range) {
  // The last 256 addresses of the range.
  const uint32_t length = silNetPrefixLength(range);
  const uint64_t rangeSize = uint64_t{1} << (32 - (length > 32 ? 32 : length));
  const uint32_t base = ntohl(range.ipv4.address.addr);
  window_ = silNetIpv4Prefix(htonl(static_cast<uint32_t>(base + rangeSize - kWindowSize)), 24);
  palLockInit(&lock_);
  refreshLocalAddresses();
  if (source_) source_->registerChangeListener(&DnsSpoofAddressMap::onAdapterChange, this);
}

DnsSpoofAddressMap::~DnsSpoofAddressMap() {
  if (source_) source_->unregisterChangeListener(&DnsSpoofAddressMap::onAdapterChange, this);
  if (slots_) heapFree(slots_);
  if (snapshot_) heapFree(snapshot_);
}

void DnsSpoofAddressMap::onAdapterChange(uint32_t flags, void* context) {
  if ((flags & kSpoofAddressesChanged) != 0 && context != nullptr) {
    static_cast<DnsSpoofAddressMap*>(context)->refreshLocalAddresses();
  }
}

void DnsSpoofAddressMap::refreshLocalAddresses() {
  if (source_ == nullptr) return;
  uint32_t count = 0;
  const Status sized = source_->copyIpv4Addresses(nullptr, 0, &count);
  if (sized != kStatusMoreData && sized != kStatusSuccess) return;  // no table: keep the previous state

  RtLockGuard guard(lock_);
  rangeInUse_ = false;
  if (snapshot_) heapFree(snapshot_);
  snapshot_ = nullptr;
  snapshotCount_ = 0;
  if (count == 0) return;
  snapshot_ = static_cast<tagSIL_NETADDRESS_GENERIC*>(
      heapAlloc(utilityHeap(), uint64_t{count} * sizeof(tagSIL_NETADDRESS_GENERIC), 0));
  if (snapshot_ == nullptr) return;
  uint32_t copied = 0;
  if (failed(source_->copyIpv4Addresses(snapshot_, count, &copied))) return;
  snapshotCount_ = copied < count ? copied : count;

  for (uint32_t i = 0; i < snapshotCount_; ++i) {
    const tagSIL_NETADDRESS_GENERIC& local = snapshot_[i];
    if (ipPrefixContains(&window_, &local)) {
      if (slots_) heapFree(slots_);
      slots_ = nullptr;  // the window is in use here: every substitute is forgotten
    } else if (ipPrefixContains(&range_, &local)) {
      rangeInUse_ = true;
    }
  }
}

bool DnsSpoofAddressMap::mapAddress(uint32_t& address) {
  RtLockGuard guard(lock_);
  if (!rangeInUse_) return false;
  const tagSIL_NETADDRESS_GENERIC real = ipv4Address(address);
  for (uint32_t i = 0; i < snapshotCount_; ++i) {
    if (silAddressInPrefix(&real, &snapshot_[i]) < 0) continue;
    if (slots_ == nullptr) {
      slots_ = newSlotTable(ntohl(window_.ipv4.address.addr));
      if (slots_ == nullptr) return false;
    }
    return slots_->findOrAdd(address);
  }
  return slots_ != nullptr && slots_->findAndPromote(address);
}

bool DnsSpoofAddressMap::findSpoofAddress(uint32_t& address) {
  RtLockGuard guard(lock_);
  return slots_ != nullptr && slots_->findAndPromote(address);
}

bool DnsSpoofAddressMap::addressMapLookup(uint32_t& address) {
  RtLockGuard guard(lock_);
  if (slots_ == nullptr) return false;
  // Strictly inside the window (its own address is never handed out), in a slot in use.
  const uint32_t index = ntohl(address) - slots_->windowBase;
  if (index == 0 || index >= kWindowSize || index >= slots_->nextFreeSlot) return false;
  address = slots_->slots[index].realAddress;
  return true;
}
