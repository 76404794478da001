#include "proxy/bridge/ip_proxy_registry.h"

#include <new>

#include "proxy/statistics/proxy_statistics.h"

namespace vpn::proxy {

Status IpProxy::processPacket(const std::shared_ptr<FlowEntry>& flow, const PacketInfo& packet) {
  std::shared_ptr<IpProxyVpnEvents> events = events_.load();
  return events ? events->packetReceiveEvent(flow, packet) : kStatusSuccess;
}

void IpProxy::writePacket(const PacketInfo& packet) {
  if (std::shared_ptr<IpProxyVpnEvents> events = events_.load()) events->writePacket(packet);
}

Status IpProxy::attach(std::shared_ptr<IpProxyVpnEvents> events) {
  std::shared_ptr<IpProxyVpnEvents> expected;
  return events_.compare_exchange_strong(expected, std::move(events)) ? kStatusSuccess : kStatusWrongState;
}

Status IpProxy::detach() { return events_.exchange(nullptr) ? kStatusSuccess : kStatusNotInitialized; }

IpProxyManagerImpl::Slot* IpProxyManagerImpl::slotOf(uint64_t id) {
  if (id == 0) return nullptr;
  for (Slot& s : slots_) {
    if (s.proxyId == id) return &s;
  }
  return nullptr;
}

uint64_t IpProxyManagerImpl::createProxy(int32_t type) {
  if (type < 0 || type > 1) return 0;
  std::shared_ptr<IpProxy> proxy;
  try {
    proxy = std::make_shared<IpProxy>(static_cast<uint32_t>(type));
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

void IpProxyManagerImpl::destroyProxy(uint64_t id) {
  std::shared_ptr<IpProxy> proxy;  // deleted once the lock is released
  RtLockGuard guard(lock_);
  if (Slot* slot = slotOf(id)) {
    proxy = std::move(slot->proxy);
    slot->proxyId = 0;
  }
}

Status IpProxyManagerImpl::attachProxy(uint64_t id, std::shared_ptr<IpProxyVpnEvents> events,
                                       std::shared_ptr<IpProxyVpnContext>* out) {
  if (!events || out == nullptr) return kStatusInvalidArg;
  out->reset();
  RtLockGuard guard(lock_);
  Slot* slot = slotOf(id);
  if (slot == nullptr) return kStatusNotFound;
  const Status status = slot->proxy->attach(std::move(events));
  if (status == kStatusSuccess) *out = slot->proxy;
  return status;
}

Status IpProxyManagerImpl::detachProxy(uint64_t id) {
  RtLockGuard guard(lock_);
  Slot* slot = slotOf(id);
  if (slot == nullptr) return kStatusInvalidArg;
  return slot->proxy->detach();
}

}  // namespace vpn::proxy
