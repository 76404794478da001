#pragma once

// The two proxy slots (types 0 and 1) a proxy manager keeps: one proxy per
// type with its proxy id, under one lock. Shared by the IP and TCP proxy
// managers, which keep their own argument checks.

#include <cstdint>
#include <memory>
#include <new>

#include "proxy/statistics/proxy_statistics.h"
#include "core/platform_core.h"
#include "core/status.h"

namespace vpn::proxy {

template <class Proxy>
class ProxySlots {
 public:
  // A new proxy of the type and its id; 0 for a type above 1, when the
  // type's slot is taken (the first proxy stays), or without memory.
  uint64_t create(int32_t type) {
    if (type < 0 || type > 1) return 0;
    std::shared_ptr<Proxy> proxy;
    try {
      proxy = std::make_shared<Proxy>(static_cast<uint32_t>(type));
    } catch (const std::bad_alloc&) {
      return 0;
    }
    RtLockGuard guard(lock_);
    Slot& slot = slots_[type];
    if (slot.proxy) return 0;
    slot.proxyId = nextProxyId(static_cast<uint32_t>(type));
    slot.proxy = std::move(proxy);
    return slot.proxyId;
  }

  // Empties the slot of the id; an unknown id does nothing. The proxy is
  // released once the lock is.
  void destroy(uint64_t id) {
    std::shared_ptr<Proxy> proxy;
    RtLockGuard guard(lock_);
    if (Slot* slot = slotOf(id)) {
      proxy = std::move(slot->proxy);
      slot->proxyId = 0;
    }
  }

  // The proxy's attach result, with the proxy in *out on success;
  // 0x80000009 for an unknown id. Events and out are checked by the caller.
  template <class Events, class Out>
  Status attach(uint64_t id, std::shared_ptr<Events> events, std::shared_ptr<Out>* out) {
    RtLockGuard guard(lock_);
    Slot* slot = slotOf(id);
    if (slot == nullptr) return kStatusNotFound;
    const Status status = slot->proxy->attach(std::move(events));
    if (status == kStatusSuccess) *out = slot->proxy;
    return status;
  }

  // The proxy's detach result; 0x80000006 for an unknown id.
  Status detach(uint64_t id) {
    RtLockGuard guard(lock_);
    Slot* slot = slotOf(id);
    if (slot == nullptr) return kStatusInvalidArg;
    return slot->proxy->detach();
  }

 private:
  struct Slot {
    uint64_t proxyId = 0;
    std::shared_ptr<Proxy> proxy;
  };
  Slot* slotOf(uint64_t id) {
    if (id == 0) return nullptr;
    for (Slot& s : slots_) {
      if (s.proxyId == id) return &s;
    }
    return nullptr;
  }

  RtLock lock_;
  Slot slots_[2];
};

}  // namespace vpn::proxy
