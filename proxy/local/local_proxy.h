// The local proxy: the flows whose proxy type is LocalProxy (policy verdict
// PASSTHRU) are ended inside the extension and re-originated from local
// sockets, so their traffic leaves outside the tunnel while the application
// still talks to the tunnel interface.
//
// One process-wide LocalProxyImpl, registered with the proxy bridge as proxy
// type 1, owns the TCP part (TcpLocalProxy: the accept of new connections
// from the user-space TCP endpoint, the port sets of its local sockets) and
// holds the UDP and ICMP parts (LocalDatagramPart). Its runningGuard admits
// work while the proxy runs: every local TCP flow context holds a user
// reference from its creation until it is destroyed, so the guard's close
// action (which signals stoppedEvent) runs only after the last of them.
//
// The C entry points work on the process-wide instance; tests build their
// own instance over their own bridge and socket factory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "proxy/local/local_tcp_socket.h"
#include "proxy/tcp/tcp_socket.h"
#include "core/noncopyable.h"
#include "core/platform_core.h"
#include "core/shutdown_guard.h"
#include "core/status.h"

struct PacketInfo;

namespace vpn::proxy {
class FlowEntry;
class ProxyBridge;
struct FlowKey;
}  // namespace vpn::proxy

namespace vpn::proxy::local {

class TcpLocalProxy;
struct UdpLocalProxyOptions;

// Timings that tests may shorten.
struct LocalProxyConstants {
  uint32_t waitStoppedMs = 30000;  // waitStopped's deadline
};
LocalProxyConstants& localProxyConstants();

// The ports of the proxy's own local sockets, for one transport and family:
// a port is counted once per registration.
class LocalPortSet {
 public:
  explicit LocalPortSet(const char* name) : name_(name) {}
  // The first registrant's flow id is kept.
  void add(uint16_t port, uint32_t flowId);
  // Erases the port when its count reaches 0; an absent port is ignored.
  void remove(uint16_t port);
  bool contains(uint16_t port);
  const char* name() const { return name_; }

 private:
  struct Registration {
    uint32_t flowId;
    uint32_t count;
  };
  const char* const name_;
  std::mutex mutex_;
  std::map<uint16_t, Registration> ports_;
};

// What the local proxy asks of its UDP and ICMP parts.
class LocalDatagramPart {
 public:
  virtual ~LocalDatagramPart() = default;
  virtual Status start() = 0;
  virtual void stop() = 0;
  // The packet belongs to one of the part's own local sockets.
  virtual bool isOwnPacket(const PacketInfo& packet) = 0;
  // A packet (a whole datagram) of the part's flows from the tunnel device.
  virtual void receivePacketFromVpn(const PacketInfo& packet) = 0;
};

class LocalProxy : public krvco::noncopyable {
 public:
  virtual ~LocalProxy() = default;
  virtual Status start() = 0;
  virtual void stop() = 0;
  // True when the packet belongs to one of the proxy's own local sockets.
  virtual bool handlePacket(const PacketInfo& packet) = 0;
  // Returns once every flow has let the running guard go: 0, or 0x80000004
  // after the deadline (the flows still running are traced). A proxy that
  // never ran counts as stopped; each start makes it running again.
  virtual Status waitStopped() = 0;
  virtual TcpLocalProxy& tcpProxy() = 0;
  virtual LocalDatagramPart* udpProxy() = 0;
  virtual LocalDatagramPart* icmpProxy() = 0;
  // Hands a packet of the UDP or ICMP part to the tunnel device
  // (localProxyWritePacket of this instance).
  virtual void writePacket(const PacketInfo& packet) = 0;
  // Makes a flow's local socket.
  virtual std::shared_ptr<TcpSocket> createSocket(Status* status, uint16_t family,
                                                  const SILSock::DebugLoggerRef& logger) = 0;
  // The index of the interface that owns the address (0x80000009: none).
  virtual Status interfaceIndexOf(const SilAddress& address, uint32_t* index) = 0;
  // The guard that admits work while the proxy runs (the UDP part's flows
  // and proxy flows hold user references on it).
  virtual krvco::ShutdownManager& runningGuard() = 0;
};

// Finds the interface that owns an address (adapterTableFindIndexByAddress).
using InterfaceLookup = Status (*)(const SilAddress* address, uint32_t* index);

// The TCP part.
class TcpLocalProxy {
 public:
  explicit TcpLocalProxy(krvco::ShutdownManager* runningGuard) : runningGuard_(runningGuard) {}

  // A user reference on the running guard: true while the proxy runs. Every
  // acquire is paired with one release, also when it returned false.
  bool acquire() { return runningGuard_->acquire(); }
  void release() { runningGuard_->release(); }

  // TCP packets only: the source port in "TCPv4" for an IPv4 packet, else
  // in "TCPv6".
  bool isOwnPacket(const PacketInfo& packet);
  // Family 2 or 23; other families are ignored.
  void addLocalPort(uint32_t family, uint16_t port, uint32_t flowId);
  void removeLocalPort(uint32_t family, uint16_t port);
  // Ends the key's flow: releaseContexts, markRemoved and, for the caller
  // that marked it, the table's removeFlow (counted in s_flowsDeleted).
  void removeFlow(const FlowKey& key);

  // The accept callback of the user-space TCP endpoint for a new connection
  // of a LocalProxy flow.
  static Status acceptFlow(const std::shared_ptr<LocalProxy>& proxy,
                           const std::shared_ptr<vpn::proxy::TcpSocket>& vpnSocket, const SilSockAddress& local,
                           const SilSockAddress& remote, const VPN_FLOW_PARAMS* params, TcpSocketEvents** owner);

  // The flows holding the running guard, for the trace at the stop
  // deadline. Registered by each flow context while it holds the guard.
  void flowRunning(const void* context, uint32_t flowId, const SilSockAddress& local, const SilSockAddress& remote);
  void flowGone(const void* context);
  uint32_t runningFlowCount();
  void traceRunningFlows();

  LocalPortSet& portSet(uint32_t family) { return family == 2 ? tcpV4_ : tcpV6_; }

 private:
  struct RunningFlow {
    uint32_t flowId;
    SilSockAddress local;
    SilSockAddress remote;
  };
  krvco::ShutdownManager* const runningGuard_;
  LocalPortSet tcpV4_{"TCPv4"};
  LocalPortSet tcpV6_{"TCPv6"};
  std::mutex runningMutex_;
  std::unordered_map<const void*, RunningFlow> running_;
};

class LocalProxyImpl final : public LocalProxy, public std::enable_shared_from_this<LocalProxyImpl> {
 public:
  // *status: 0, or 0x80000001 when the stopped event cannot be made.
  LocalProxyImpl(Status* status, ProxyBridge& bridge, TcpSocketFactory socketFactory);
  ~LocalProxyImpl() override;

  Status start() override;
  void stop() override;
  bool handlePacket(const PacketInfo& packet) override;
  Status waitStopped() override;
  TcpLocalProxy& tcpProxy() override { return tcp_; }
  LocalDatagramPart* udpProxy() override { return udp_.get(); }
  LocalDatagramPart* icmpProxy() override { return icmp_.get(); }
  void writePacket(const PacketInfo& packet) override;
  std::shared_ptr<TcpSocket> createSocket(Status* status, uint16_t family,
                                          const SILSock::DebugLoggerRef& logger) override;
  Status interfaceIndexOf(const SilAddress& address, uint32_t* index) override;
  krvco::ShutdownManager& runningGuard() override { return runningGuard_; }
  // Replaces the adapter table's look-up (tests without the SIL service).
  void setInterfaceLookup(InterfaceLookup lookup) { interfaceLookup_ = lookup; }

  ProxyBridge& bridge() { return bridge_; }
  // Installs the UDP and ICMP parts (before start).
  void setDatagramParts(std::shared_ptr<LocalDatagramPart> udp, std::shared_ptr<LocalDatagramPart> icmp);

  // A packet of a LocalProxy flow from the tunnel device (the bridge's
  // packet callback): fragments are collected and the joined datagram
  // dispatched.
  void receivePacket(const PacketInfo& packet);
  // Hands a whole packet to its part: ICMP and ICMPv6 to the ICMP part, UDP
  // with its header to the UDP part; everything else is dropped.
  void dispatchPacket(const PacketInfo& packet);

 private:
  PAL::Event stoppedEvent_;
  krvco::ShutdownManager runningGuard_;
  TcpLocalProxy tcp_{&runningGuard_};
  std::shared_ptr<LocalDatagramPart> udp_;
  std::shared_ptr<LocalDatagramPart> icmp_;
  ProxyBridge& bridge_;
  const TcpSocketFactory socketFactory_;
  InterfaceLookup interfaceLookup_;
};

// --- C entry points (the process-wide instance) ----------------------------------------
// Creates the instance and registers it with the process-wide bridge as
// proxy type 1: 0, 0x80000001, or the bridge's failure.
Status localProxyCreate();
// The same over a given bridge and socket factory (tests, benchmarks); with
// `udp` the instance gets its UDP part with those options and its ICMP part.
Status localProxyCreateWith(ProxyBridge& bridge, TcpSocketFactory socketFactory,
                            const UdpLocalProxyOptions* udp = nullptr);
Status localProxyStart();  // 0x80000008 without an instance
bool localProxyHandlePacket(const PacketInfo& packet);
void localProxyStop();
Status localProxyWaitStopped();  // 0 at once without an instance
void localProxyDestroy();
// The process-wide instance (empty when none).
std::shared_ptr<LocalProxy> localProxyInstance();

// The bridge's callbacks of proxy type 1.
Status localProxyReceivePacket(std::shared_ptr<FlowEntry>& flow, const PacketInfo& packet);
Status localProxyAcceptTcpFlow(const std::shared_ptr<vpn::proxy::TcpSocket>& socket, const SilSockAddress& local,
                               const SilSockAddress& remote, const VPN_FLOW_PARAMS& params, TcpSocketEvents** owner);

// The way back to the tunnel device for the UDP and ICMP parts: packets of
// more than 1500 bytes are split into IP fragments; a packet that cannot be
// split is dropped and counted. Nothing without an instance.
void localProxyWritePacket(const PacketInfo& packet);
// The same through DNS snooping first (the UDP part's DNS answers): a copy
// of the view passes the TTL clamp, the answers' record and the query's
// record, then the packet itself is written. The first form uses the given
// instance.
void localProxyDeliverPacketTo(LocalProxy& proxy, const PacketInfo& packet);
void localProxyDeliverPacket(const PacketInfo& packet);

}  // namespace vpn::proxy::local
