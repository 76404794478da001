// The TCP proxies: the entry of TCP segments into the user-space TCP endpoint.
//
// The proxy bridge keeps one TcpProxyManagerImpl, which holds one TcpProxy
// per proxy type that carries flows (RpcProxy 0, LocalProxy 1). For each TCP
// segment of a flow of its type, the bridge calls the proxy's processPacket:
// the proxy copies the segment into a receive buffer and queues it to the
// flow's TcpFlow, creates a Passive flow for an application's SYN, or
// discards the segment and answers it with a reset. An owner can ask the
// proxy to open an Active flow towards the device (connect); a released flow
// asks it to remove the flow's table entry (flowClosed). A TcpFlowContext
// links a FlowEntry to its TcpFlow.
//
// The manager's slots are read and written under its lock; a proxy's events
// (the bridge's registration) are published atomically, so a late packet
// never sees a half-made registration. processPacket runs on the bridge's
// packet thread; connect and the attachments on their callers' threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "proxy/flow/flow_entry.h"
#include "proxy/statistics/proxy_slots.h"
#include "proxy/tcp/tcp_flow.h"
#include "proxy/tcp/tcp_socket.h"
#include "core/platform_core.h"

namespace vpn::proxy {

// True when the flags byte is one the endpoint refuses before any flow sees
// it (FIN, PSH or URG without ACK, FIN with RST, SYN with FIN or RST, all or
// no flags, exactly FIN+PSH+URG).
bool tcpFlagsInvalid(uint8_t flags);

// The TCP part of a flow: its TcpFlow.
class TcpFlowContext final : public FlowContext {
 public:
  explicit TcpFlowContext(std::shared_ptr<TcpFlow> f) : FlowContext(kTcpFlowContextKind), flow(std::move(f)) {}
  bool isIdle(FlowEntry&) override { return false; }
  void close(FlowEntry&) override {}
  void fillSnapshot(FlowEntry& entry, FlowSnapshot& snapshot) override;

  const std::shared_ptr<TcpFlow> flow;
};

class TcpProxy final : public TcpProxyVpnContext,
                       public TcpProxyFlowContext,
                       public std::enable_shared_from_this<TcpProxy> {
 public:
  explicit TcpProxy(uint32_t proxyType) : proxyType_(proxyType) {}

  // 0, or 0x80000011 when events are attached already.
  Status attach(std::shared_ptr<TcpProxyVpnEvents> events);
  // 0, or 0x80000012 when none are attached.
  Status detach();
  std::shared_ptr<TcpProxyVpnEvents> events() const { return events_.load(); }
  uint32_t proxyType() const { return proxyType_; }

  Status processPacket(const std::shared_ptr<FlowEntry>& flow, const PacketInfo& packet) override;
  Status connect(std::shared_ptr<TcpSocket>* socket, const SilSockAddress& deviceAddress,
                 const SilSockAddress& remoteAddress, TcpSocketEvents* owner) override;
  Status flowClosed(const FlowKey& key) override;

 private:
  void newPassiveFlow(const std::shared_ptr<FlowEntry>& entry, TcpRecvBufferImpl* syn,
                      const std::shared_ptr<TcpProxyVpnEvents>& events);
  void replyReset(const PacketInfo& packet, const TcpRecvBufferImpl& segment,
                  const std::shared_ptr<TcpProxyVpnEvents>& events);

  const uint32_t proxyType_;
  std::atomic<std::shared_ptr<TcpProxyVpnEvents>> events_;
};

class TcpProxyManager {
 public:
  virtual ~TcpProxyManager() = default;
  // A new proxy of the type (0 or 1) and its id; 0 for another type, when
  // the type's slot is taken, or without memory.
  virtual uint64_t createProxy(int32_t type) = 0;
  virtual void destroyProxy(uint64_t id) = 0;
  // 0x80000006 for null events or out; 0x80000009 for an unknown id; the
  // proxy's attach result.
  virtual Status attachProxy(uint64_t id, std::shared_ptr<TcpProxyVpnEvents> events,
                             std::shared_ptr<TcpProxy>* out) = 0;
  // The proxy's detach result; 0x80000006 for an unknown id.
  virtual Status detachProxy(uint64_t id) = 0;
};

class TcpProxyManagerImpl final : public TcpProxyManager {
 public:
  TcpProxyManagerImpl() = default;
  ~TcpProxyManagerImpl() override = default;

  uint64_t createProxy(int32_t type) override;
  void destroyProxy(uint64_t id) override;
  Status attachProxy(uint64_t id, std::shared_ptr<TcpProxyVpnEvents> events, std::shared_ptr<TcpProxy>* out) override;
  Status detachProxy(uint64_t id) override;

 private:
  ProxySlots<TcpProxy> slots_;
};

}  // namespace vpn::proxy
