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

uint64_t IpProxyManagerImpl::createProxy(int32_t type) { return slots_.create(type); }

void IpProxyManagerImpl::destroyProxy(uint64_t id) { slots_.destroy(id); }

Status IpProxyManagerImpl::attachProxy(uint64_t id, std::shared_ptr<IpProxyVpnEvents> events,
                                       std::shared_ptr<IpProxyVpnContext>* out) {
  if (!events || out == nullptr) return kStatusInvalidArg;
  out->reset();
  return slots_.attach(id, std::move(events), out);
}

Status IpProxyManagerImpl::detachProxy(uint64_t id) { return slots_.detach(id); }

}  // namespace vpn::proxy
