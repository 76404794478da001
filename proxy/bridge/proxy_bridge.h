// The proxy bridge: the one object through which the tunnel's packet stream
// reaches the proxies, and through which the proxies' packets reach the
// tunnel interface.
//
// It is built from two functions (BridgeCallbacks): writeToDevice (hand a
// parsed packet to the packet bridge for the tunnel interface) and classify
// (proxyClassifyPacket). For each proxy type that carries flows (RpcProxy 0,
// LocalProxy 1) it owns one IP proxy (ip_proxy_registry.h) and one TCP proxy
// (proxy/tcp). A proxy implementation joins by registering its two functions
// (ProxyCallbacks); from then on a packet from the device is classified and,
// when proxied, goes to the type's TCP proxy (a TCP segment of a flow that
// uses the TCP endpoint) or to its packetCallback (everything else); a
// packet a proxy makes for the device goes through writePacket, classified
// first when asked, to writeToDevice.
//
// The bridge takes no lock. Its ProxyInfo records never change after
// construction; a registration (VpnInfo) is published and read atomically,
// so an unregistration while packets are in flight frees it only after the
// last of them. One process-wide bridge (proxyBridge()) serves the C entry
// points; tests build their own with their own callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "proxy/bridge/ip_proxy_registry.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/tcp/tcp_proxy.h"
#include "proxy/tcp/tcp_socket.h"
#include "core/status.h"

struct PacketInfo;

namespace vpn::proxy {

using ClassifyFunction = Status (*)(std::shared_ptr<FlowEntry>& flow, const PacketInfo& packet, ProxyType* proxyType,
                                    uint32_t* useTcpProxy, uint32_t fromDevice);
using WriteToDeviceFunction = Status (*)(const PacketInfo& packet);

struct BridgeCallbacks {
  WriteToDeviceFunction writeToDevice;
  ClassifyFunction classify;
};
static_assert(sizeof(BridgeCallbacks) == 16);

using PacketCallback = Status (*)(std::shared_ptr<FlowEntry>& flow, const PacketInfo& packet);
using AcceptCallback = Status (*)(const std::shared_ptr<TcpSocket>& socket, const SilSockAddress& deviceAddress,
                                  const SilSockAddress& remoteAddress, const VPN_FLOW_PARAMS& params,
                                  TcpSocketEvents** owner);

struct ProxyCallbacks {
  PacketCallback packetCallback;
  AcceptCallback acceptCallback;
};
static_assert(sizeof(ProxyCallbacks) == 16);

class ProxyBridge {
 public:
  virtual ~ProxyBridge() = default;
  // A packet from the tunnel interface; the caller keeps it.
  virtual void processPacket(const PacketInfo& packet) = 0;
  // 0x80000006 for a type above 1 or a null callback; 0x80000012 when the
  // type's proxies are missing; 0x80000011 when the type is registered.
  virtual Status registerProxy(int32_t type, const ProxyCallbacks* callbacks) = 0;
  virtual void unregisterProxy(int32_t type) = 0;
  // A proxy's packet for the device; the caller keeps it.
  virtual void writePacket(int32_t type, const PacketInfo& packet, uint32_t classifyFirst) = 0;
  // Opens an Active TCP flow towards the device; 0x80000008 for a type
  // above 1 or one without a registration.
  virtual Status connect(std::shared_ptr<TcpSocket>* socket, int32_t type, const SilSockAddress& localEndpoint,
                         const SilSockAddress& remoteEndpoint, TcpSocketEvents* owner) = 0;
};

class ProxyBridgeImpl final : public ProxyBridge {
 public:
  // One registration of a proxy type.
  class VpnInfo final : public IpProxyVpnEvents, public TcpProxyVpnEvents {
   public:
    VpnInfo(const BridgeCallbacks& b, uint32_t type) : bridge(b), proxyType(type) {}
    Status packetReceiveEvent(const std::shared_ptr<FlowEntry>& flow, const PacketInfo& packet) override;
    // Both the IP path's and the TCP endpoint's write: the bridge's writeToDevice.
    Status writePacket(const PacketInfo& packet) override;
    Status socketAcceptEvent(const std::shared_ptr<TcpSocket>& socket, const SilSockAddress& deviceAddress,
                             const SilSockAddress& remoteAddress, const VPN_FLOW_PARAMS& params,
                             TcpSocketEvents** owner) override;

    // The bridge's callbacks, copied: a flow that holds the registration may
    // outlive the bridge object.
    const BridgeCallbacks bridge;
    const uint32_t proxyType;
    std::shared_ptr<IpProxyVpnContext> ipContext;
    std::shared_ptr<TcpProxy> tcpContext;
    ProxyCallbacks callbacks{};
  };

  struct ProxyInfo {
    uint64_t ipProxyId = 0;
    uint64_t tcpProxyId = 0;
    std::atomic<std::shared_ptr<VpnInfo>> vpnInfo;
  };

  explicit ProxyBridgeImpl(const BridgeCallbacks& callbacks);
  ~ProxyBridgeImpl() override;
  ProxyBridgeImpl(const ProxyBridgeImpl&) = delete;
  ProxyBridgeImpl& operator=(const ProxyBridgeImpl&) = delete;

  void processPacket(const PacketInfo& packet) override;
  Status registerProxy(int32_t type, const ProxyCallbacks* callbacks) override;
  void unregisterProxy(int32_t type) override;
  void writePacket(int32_t type, const PacketInfo& packet, uint32_t classifyFirst) override;
  Status connect(std::shared_ptr<TcpSocket>* socket, int32_t type, const SilSockAddress& localEndpoint,
                 const SilSockAddress& remoteEndpoint, TcpSocketEvents* owner) override;

  // The ids of the type's IP and TCP proxies (0 when construction failed).
  uint64_t ipProxyId(int32_t type) const;
  uint64_t tcpProxyId(int32_t type) const;

 private:
  // Builds the type's proxies; false (nothing of the type left) on failure.
  bool createProxies(uint32_t type);
  void destroyProxies(uint32_t type);
  std::shared_ptr<VpnInfo> registration(int32_t type) const;

  const BridgeCallbacks callbacks_;
  std::shared_ptr<IpProxyManager> ipProxyManager_;
  std::shared_ptr<TcpProxyManager> tcpProxyManager_;
  std::unique_ptr<ProxyInfo> proxyInfo_[2];
};

// The process-wide bridge, built on first use with proxyWriteToVnic and
// proxyClassifyPacket; it lives until process exit.
ProxyBridge& proxyBridge();

// --- entry points of the packet bridge and the session core ------------------------------------
// processPacket of a packet from the tunnel interface (also released held packets).
void proxyManagerNotify(const PacketInfo& packet);
// A packet the server sends toward the device: a DNS message (TCP or UDP from
// port 53) goes to DNS snooping first; then writePacket with type 0, classified.
void proxyManagerProcessPacket(const PacketInfo& packet);
// writePacket with type 0, unclassified (the policy engine's membership queries).
void proxyManagerSubmit(const PacketInfo& packet);
// The bridge's writeToDevice: the packet bridge's write.
Status proxyWriteToVnic(const PacketInfo& packet);

}  // namespace vpn::proxy
