// The IP proxy registry: for each proxy type that carries flows (RpcProxy 0,
// LocalProxy 1) one IpProxy, the relay on the IP path between the proxy
// bridge and the proxy implementation registered for that type. Every
// proxied packet that does not go to the user-space TCP endpoint passes
// through it: from the device to the registered packetCallback, and from the
// proxy back to the device. The IP counterpart of the TCP proxy manager,
// with the same operations and the same proxy identifiers.
//
// The slots change only under the registry's lock; a proxy's events (the
// bridge's registration) are published atomically, so the packet threads
// read them without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "proxy/statistics/proxy_slots.h"
#include "core/platform_core.h"
#include "core/status.h"

struct PacketInfo;

namespace vpn::proxy {

class FlowEntry;

// What a registration gives an IP proxy: the registered proxy's packet
// callback and the bridge's write to the device.
class IpProxyVpnEvents {
 public:
  virtual ~IpProxyVpnEvents() = default;
  virtual Status packetReceiveEvent(const std::shared_ptr<FlowEntry>& flow, const PacketInfo& packet) = 0;
  virtual Status writePacket(const PacketInfo& packet) = 0;
};

// An IP proxy as the bridge sees it.
class IpProxyVpnContext {
 public:
  virtual ~IpProxyVpnContext() = default;
  // Attached: the events' packetReceiveEvent; detached: 0, nothing done.
  virtual Status processPacket(const std::shared_ptr<FlowEntry>& flow, const PacketInfo& packet) = 0;
  // Attached: the events' writePacket; detached: nothing.
  virtual void writePacket(const PacketInfo& packet) = 0;
};

class IpProxy final : public IpProxyVpnContext {
 public:
  explicit IpProxy(uint32_t proxyType) : proxyType_(proxyType) {}

  Status processPacket(const std::shared_ptr<FlowEntry>& flow, const PacketInfo& packet) override;
  void writePacket(const PacketInfo& packet) override;
  // 0, or 0x80000011 when events are attached already.
  Status attach(std::shared_ptr<IpProxyVpnEvents> events);
  // 0, or 0x80000012 when none are attached.
  Status detach();
  uint32_t proxyType() const { return proxyType_; }

 private:
  const uint32_t proxyType_;
  std::atomic<std::shared_ptr<IpProxyVpnEvents>> events_;
};

class IpProxyManager {
 public:
  virtual ~IpProxyManager() = default;
  // A new proxy of the type and its id; 0 for a type above 1, when the
  // type's slot is taken (the first proxy stays), or without memory.
  virtual uint64_t createProxy(int32_t type) = 0;
  // Empties the slot of the id; an unknown id does nothing.
  virtual void destroyProxy(uint64_t id) = 0;
  // 0x80000006 null events or out (out untouched); 0x80000009 unknown id;
  // 0x80000011 already attached (out null).
  virtual Status attachProxy(uint64_t id, std::shared_ptr<IpProxyVpnEvents> events,
                             std::shared_ptr<IpProxyVpnContext>* out) = 0;
  // 0x80000006 unknown id; 0x80000012 not attached.
  virtual Status detachProxy(uint64_t id) = 0;
};

class IpProxyManagerImpl final : public IpProxyManager {
 public:
  uint64_t createProxy(int32_t type) override;
  void destroyProxy(uint64_t id) override;
  Status attachProxy(uint64_t id, std::shared_ptr<IpProxyVpnEvents> events,
                     std::shared_ptr<IpProxyVpnContext>* out) override;
  Status detachProxy(uint64_t id) override;

 private:
  ProxySlots<IpProxy> slots_;
};

}  // namespace vpn::proxy
