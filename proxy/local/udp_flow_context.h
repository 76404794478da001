// The two classes that carry a LocalProxy UDP flow.
//
// UdpProxyFlow is the local UDP socket of one device endpoint (source
// address and port), shared by every flow of that endpoint: it re-sends the
// device's datagrams with the IP header values of their packets and turns
// each datagram its socket receives back into an IPv4 or IPv6 packet for
// the device. A datagram from a remote endpoint that has no flow yet makes
// one (through the UDP part), bound to this same proxy flow, so replies from
// any remote host reach the application at the endpoint it sent from.
//
// UdpFlowContextImpl is the flow context of one flow of the flow table (one
// per device endpoint and far endpoint): it sends the flow's datagrams
// through its proxy flow, hands received datagrams and ICMP errors of the
// flow to the device, and holds the flow's reference on its proxy-flow
// table entry (the last context of an endpoint going away shuts the proxy
// flow down).
//
// Both take a user reference on the local proxy's running guard for their
// lifetime, so the proxy's stop completes only after every one is gone.
// Each guards its own operations with a RundownGuard whose close action runs
// exactly once, after the last operation in progress. Packets built for the
// device carry a fresh IPv4 identification each (two fragmented datagrams
// must never share a reassembly key), TTL 64 without don't-fragment, or
// hop limit 64. Owned by the local UDP proxy (udp_local_proxy.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "proxy/flow/flow_entry.h"
#include "proxy/local/local_udp_socket.h"
#include "core/shutdown_guard.h"
#include "base/ip/address.h"

struct PacketInfo;

namespace vpn::proxy::local {

class LocalProxy;
class UdpLocalProxy;

// The completion of one datagram of the device: status, the payload bytes
// sent (valid during the call), their count and the bytes the socket sent.
using UdpSendCompletion =
    std::function<void(Status status, const uint8_t* data, uint64_t length, uint64_t bytesSent)>;

class UdpProxyFlow : public std::enable_shared_from_this<UdpProxyFlow> {
 public:
  UdpProxyFlow(uint64_t pid, const std::shared_ptr<LocalProxy>& proxy, const SilSockAddress& source,
               uint32_t flowId);
  virtual ~UdpProxyFlow();
  UdpProxyFlow(const UdpProxyFlow&) = delete;
  UdpProxyFlow& operator=(const UdpProxyFlow&) = delete;

  // A proxy flow with its socket bound and its port registered; empty on
  // failure (reported, and the flow shut down).
  static std::shared_ptr<UdpProxyFlow> create(uint64_t pid, const std::shared_ptr<LocalProxy>& proxy,
                                              const SilSockAddress& source, uint32_t flowId);

  // Starts receiving once; later calls return 0. 0x80000008 once shutting down.
  Status start(const std::shared_ptr<UdpProxyFlow>& self);
  // Re-sends the datagram of the device's packet; the completion runs once
  // (at once with 0x80000008 when the flow is shutting down).
  void send(const PacketInfo& packet, UdpSocket::TraceCallback trace, UdpSendCompletion completion);
  // Unregisters the port and closes the socket once no operation is left.
  void shutdown();

  uint16_t localPort() const { return static_cast<uint16_t>(localPort_); }
  const SilSockAddress& sourceEndpoint() const { return source_; }

  // The packet for the device of a datagram from `from`, into `out`; false
  // for a family other than 2 and 23. Exposed for tests and fuzzing.
  bool buildDevicePacket(const uint8_t* payload, uint32_t length, const SilSockAddress& from,
                         std::vector<uint8_t>* out) const;
  // A datagram received on the socket (tests drive it directly).
  void receiveDatagram(const uint8_t* payload, uint32_t length, const SilSockAddress& from);

 private:
  Status init();
  void closeLocalSocket();
  void onReceive(SILSock::CSGBuffer* datagram, Status status, const SilSockAddress& from);
  // The bytes of the IP and UDP headers in front of a datagram from `from`
  // (0 for a family other than 2 and 23).
  static uint32_t devicePacketHeaders(const SilSockAddress& from);
  // Writes the headers in front of the `length` payload bytes that already
  // sit behind them in `packet`: the packet's size, or 0 when it cannot be
  // built.
  uint32_t writeDevicePacket(uint8_t* packet, uint32_t length, const SilSockAddress& from) const;
  // The built packet to the flow context of its remote host.
  void deliverDevicePacket(uint8_t* packet, uint32_t size, const SilSockAddress& from);

  const uint64_t pid_;
  krvco::ShutdownManager flowGuard_;
  std::shared_ptr<LocalProxy> proxy_;
  UdpLocalProxy* udp_ = nullptr;  // the proxy's UDP part, alive as long as proxy_
  const SilSockAddress source_;
  std::shared_ptr<UdpSocket> socket_;
  uint32_t localPort_ = 0xFFFFFFFF;
  const uint32_t flowId_;
  std::shared_ptr<UdpProxyFlow> self_;
  std::atomic<uint8_t> receiving_{0};
  bool holdsRunningGuard_ = false;
};

class UdpFlowContext : public FlowContext {
 public:
  UdpFlowContext() : FlowContext(kLocalUdpContextKind) {}

  virtual Status start() = 0;
  // A datagram of the device; the completion is not called when the
  // context is closing.
  virtual void send(const std::shared_ptr<UdpFlowContext>& self, const PacketInfo& packet,
                    UdpSendCompletion completion) = 0;
  // A packet built from a received datagram, to the device.
  virtual void deliverPacket(const PacketInfo& packet) = 0;
  // An ICMP error about a datagram of the flow: rewritten in place for the
  // device and written.
  virtual void deliverIcmpError(PacketInfo& icmpPacket, const PacketInfo& embedded) = 0;
};

// The UDP context of a flow context, or empty for any other kind.
std::shared_ptr<UdpFlowContext> udpFlowContextCast(const std::shared_ptr<FlowContext>& context);

class UdpFlowContextImpl final : public UdpFlowContext {
 public:
  UdpFlowContextImpl(uint32_t flowId, uint64_t pid, const std::shared_ptr<LocalProxy>& proxy,
                     const SilSockAddress& source, const SilSockAddress& destination,
                     const std::shared_ptr<UdpProxyFlow>& flow);
  ~UdpFlowContextImpl() override;

  // A context holding a reference on its endpoint's proxy flow (the given
  // one, or the endpoint's found or made one); empty on failure (reported).
  static std::shared_ptr<UdpFlowContext> create(uint32_t flowId, uint64_t pid,
                                                const std::shared_ptr<LocalProxy>& proxy,
                                                const SilSockAddress& source, const SilSockAddress& destination,
                                                const std::shared_ptr<UdpProxyFlow>& flow);

  bool isIdle(FlowEntry& flow) override;
  void close(FlowEntry& flow) override;
  Status start() override;
  void send(const std::shared_ptr<UdpFlowContext>& self, const PacketInfo& packet,
            UdpSendCompletion completion) override;
  void deliverPacket(const PacketInfo& packet) override;
  void deliverIcmpError(PacketInfo& icmpPacket, const PacketInfo& embedded) override;

  const std::shared_ptr<UdpProxyFlow>& proxyFlow() const { return proxyFlow_; }

 private:
  Status init(const std::shared_ptr<UdpFlowContext>& self);
  void shutdown();

  const uint32_t flowId_;
  std::shared_ptr<LocalProxy> proxy_;
  UdpLocalProxy* udp_ = nullptr;
  const SilSockAddress source_;
  const SilSockAddress destination_;
  std::shared_ptr<UdpProxyFlow> proxyFlow_;
  krvco::ShutdownManager contextGuard_;
  std::shared_ptr<UdpFlowContext> self_;
  bool holdsRunningGuard_ = false;
};

}  // namespace vpn::proxy::local
