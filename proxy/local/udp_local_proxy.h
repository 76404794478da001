// The UDP part of the local proxy: the datagrams of LocalProxy flows.
//
// Each datagram the application sends into the tunnel is re-sent from a
// local UDP socket; all flows that leave one device endpoint share one
// socket (a UdpProxyFlow), kept in a table of 256 buckets keyed by the
// device endpoint whose entries count the flow contexts that use them: the
// last context going away removes the entry and shuts the proxy flow down.
//
// Besides that the part
// - tells its own re-originated datagrams (their source port is one of its
//   sockets' ports) from the application's;
// - listens on one ICMPv4 and one ICMPv6 socket for errors about datagrams
//   its sockets sent, and relays each to the application's flow as if the
//   network had answered the application's own datagram;
// - hands DNS queries (UDP to port 53 or 5353) to the DNS proxy's local
//   resolution instead of re-sending them, and answers REFUSED itself when
//   that resolution declines.
//
// Nothing here has a thread of its own: entry points run on the proxy's
// packet path, the socket layer's receive and completion paths, and
// wherever flow contexts are made and destroyed. The table locks one bucket
// at a time; the port sets and the endpoint table have their own mutexes;
// no two of these locks are ever held at once. Owned by LocalProxyImpl.
#pragma once

#include <cstdint>
#include <memory>

#include "proxy/flow/concurrent_hash_table.h"
#include "proxy/flow/udp_endpoint_table.h"
#include "proxy/local/local_proxy.h"
#include "proxy/local/udp_flow_context.h"
#include "net/packet/flow_key.h"

namespace sil::icmp {
class Socket;
}

namespace vpn::proxy {
class FlowTable;
}

namespace vpn::proxy::local {

// The device endpoint's 28 bytes as hash, order and identity; a removed
// entry shuts its proxy flow down.
struct UdpProxyFlowTableTraits {
  static uint32_t hash(const SilSockAddress& key);
  static int compare(const SilSockAddress& a, const SilSockAddress& b);
  static bool equal(const SilSockAddress& a, const SilSockAddress& b);
  static void onRemove(const SilSockAddress& key, std::shared_ptr<UdpProxyFlow>& flow);
};
using UdpProxyFlowTable = HashTable<SilSockAddress, std::shared_ptr<UdpProxyFlow>, 256, UdpProxyFlowTableTraits>;

// How the part opens its ICMP error listeners (tests without raw sockets
// pass one that opens none).
struct UdpLocalProxyOptions {
  bool icmpListeners = true;
};

class UdpLocalProxy final : public LocalDatagramPart, public std::enable_shared_from_this<UdpLocalProxy> {
 public:
  // `proxy` owns this part; it is held weakly.
  UdpLocalProxy(const std::shared_ptr<LocalProxy>& proxy, UdpLocalProxyOptions options = {});
  ~UdpLocalProxy() override;

  // 0 once both ICMP listeners receive (or none are wanted); 0x80000008.
  Status start() override;
  void stop() override;
  bool isOwnPacket(const PacketInfo& packet) override;
  void receivePacketFromVpn(const PacketInfo& packet) override;

  // --- used by the flow contexts and proxy flows ---
  std::shared_ptr<UdpProxyFlow> findOrCreateProxyFlow(uint32_t flowId, uint64_t pid,
                                                      const std::shared_ptr<LocalProxy>& proxy,
                                                      const SilSockAddress& source);
  std::shared_ptr<UdpProxyFlow> findProxyFlow(uint32_t flowId, const std::shared_ptr<UdpProxyFlow>& flow);
  void releaseProxyFlow(uint32_t flowId, const std::shared_ptr<UdpProxyFlow>& flow);
  void addLocalPort(const SilSockAddress& source, uint16_t localPort, uint32_t flowId);
  void removeLocalPort(uint16_t family, uint16_t localPort, uint32_t flowId);
  std::shared_ptr<UdpFlowContext> getInboundFlowContext(const std::shared_ptr<LocalProxy>& proxy,
                                                        const FlowKey& key, uint64_t pid,
                                                        const std::shared_ptr<UdpProxyFlow>& flow);

  // --- the ICMP error listeners' callbacks (tests feed hand-made packets) ---
  void onIcmpv4Packet(PacketInfo& packet);
  void onIcmpv6Packet(PacketInfo& packet);

  // --- inspection ---
  UdpProxyFlowTable& proxyFlows() { return *proxyFlows_; }
  UdpEndpointTable& endpoints() { return endpoints_; }
  LocalPortSet& portSet(uint16_t family) { return family == kSilFamilyIpv6 ? udpv6Ports_ : udpv4Ports_; }

 private:
  bool acquire();
  void release();
  std::shared_ptr<UdpFlowContext> getFlowContext(const std::shared_ptr<LocalProxy>& proxy, const FlowKey& key);
  std::shared_ptr<UdpFlowContext> attachFlowContext(const std::shared_ptr<LocalProxy>& proxy,
                                                    const std::shared_ptr<FlowEntry>& entry,
                                                    const std::shared_ptr<UdpProxyFlow>& flow);
  void revertFlowContext(const std::shared_ptr<FlowEntry>& entry, const std::shared_ptr<UdpFlowContext>& context);
  void divertDnsQuery(const std::shared_ptr<LocalProxy>& proxy, const PacketInfo& packet);
  void relayIcmpError(PacketInfo& icmpPacket, const PacketInfo& embedded);

  const std::weak_ptr<LocalProxy> proxy_;
  krvco::ShutdownManager* const guard_;
  const UdpLocalProxyOptions options_;
  std::shared_ptr<UdpProxyFlowTable> proxyFlows_;
  LocalPortSet udpv4Ports_{"UDPv4"};
  LocalPortSet udpv6Ports_{"UDPv6"};
  std::shared_ptr<sil::icmp::Socket> icmpv4Socket_;
  std::shared_ptr<sil::icmp::Socket> icmpv6Socket_;
  UdpEndpointTable endpoints_;
};

// The proxy's UDP part, or null when it has none of this kind.
UdpLocalProxy* udpLocalProxyOf(LocalProxy& proxy);

// Whether the table holds a flow of the key (used by the TCP proxy).
bool flowTableContains(FlowTable& table, const FlowKey& key);

}  // namespace vpn::proxy::local
