// The local proxy's UDP part: the shared-socket table, the device's
// datagrams, inbound flows, DNS diversion and the ICMP error relay.
#include "proxy/local/udp_local_proxy.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "net/packet/packet_parser.h"
#include "net/packet/packet_trace.h"
#include "proxy/dns/dns_answer.h"
#include "proxy/dns/dns_local_resolution.h"
#include "proxy/flow/flow_table.h"
#include "proxy/local/local_proxy_trace_events.h"
#include "eventlog/typed_event.h"
#include "sil/icmp/icmp_socket.h"

namespace vpn::proxy::local {

namespace {

constexpr uint32_t kDnsTraceCategory = 224;
constexpr uint32_t kDnsRefusedTraceCode = 43816;
constexpr uint32_t kIcmpTraceCategory = 173;

void reportNoProxyFlow(uint32_t flowId, const char* text) {
  if (evtEnabled(kLocalProxyFlowCategory, kEvtLevelDebug)) {
    krv::evt::report(EV_LP_UDP_NO_PROXY_FLOW, kEvtLevelDebug, flowId, text);
  }
}

// The endpoint of one side of a UDP packet, ports as carried.
SilSockAddress udpEndpoint(const PacketInfo& packet, bool destination) {
  SilSockAddress a{};
  uint16_t port = 0;
  if (packet.m_transport.m_udp && packet.m_transport.m_headerSize >= 4) {
    std::memcpy(&port, reinterpret_cast<const uint8_t*>(packet.m_transport.m_udp) + (destination ? 2 : 0), 2);
  }
  if (packet.isIpv6()) {
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
    a.m_address.ipv6.port = port;
    std::memcpy(a.m_address.ipv6.addr,
                destination ? packet.m_network.m_ipv6->s_destIp : packet.m_network.m_ipv6->s_sourceIp, 16);
  } else if (packet.isIpv4()) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    a.m_address.ipv4.port = port;
    std::memcpy(a.m_address.ipv4.addr_b,
                destination ? packet.m_network.m_ipv4->s_destIp : packet.m_network.m_ipv4->s_sourceIp, 4);
  }
  return a;
}

bool hasUdpHeader(const PacketInfo& packet) {
  return packet.m_transport.m_protocol == kIpProtoUdp && packet.m_transport.m_udp &&
         packet.m_transport.m_headerSize >= 8;
}

}  // namespace

// --- table traits ---------------------------------------------------------------------------------------

uint32_t UdpProxyFlowTableTraits::hash(const SilSockAddress& key) { return fnv1a32(&key, sizeof key); }
int UdpProxyFlowTableTraits::compare(const SilSockAddress& a, const SilSockAddress& b) {
  return compareKeyBytes(&a, &b, sizeof a);
}
bool UdpProxyFlowTableTraits::equal(const SilSockAddress& a, const SilSockAddress& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
void UdpProxyFlowTableTraits::onRemove(const SilSockAddress&, std::shared_ptr<UdpProxyFlow>& flow) {
  if (flow) flow->shutdown();
}

UdpLocalProxy* udpLocalProxyOf(LocalProxy& proxy) { return dynamic_cast<UdpLocalProxy*>(proxy.udpProxy()); }

// --- the part -------------------------------------------------------------------------------------------

UdpLocalProxy::UdpLocalProxy(const std::shared_ptr<LocalProxy>& proxy, UdpLocalProxyOptions options)
    : proxy_(proxy),
      guard_(&proxy->runningGuard()),
      options_(options),
      proxyFlows_(std::make_shared<UdpProxyFlowTable>()) {}

UdpLocalProxy::~UdpLocalProxy() = default;

bool UdpLocalProxy::acquire() { return guard_->acquire(); }
void UdpLocalProxy::release() { guard_->release(); }

Status UdpLocalProxy::start() {
  auto activity = std::make_shared<krvco::ShutdownManager::Activity>(guard_);
  if (!activity->tryAcquire()) return kStatusInvalidState;
  if (!options_.icmpListeners) return kStatusSuccess;
  icmpv4Socket_ = sil::icmp::Socket::create(kSilFamilyIpv4, sil::icmp::TunnelMode::OutsideTunnel, false);
  icmpv6Socket_ = sil::icmp::Socket::create(kSilFamilyIpv6, sil::icmp::TunnelMode::OutsideTunnel, false);
  if (!icmpv4Socket_ || !icmpv6Socket_) return kStatusInvalidState;
  // The activity stays entered while either handler exists, so the running
  // guard finishes closing only after both sockets are closed.
  std::weak_ptr<UdpLocalProxy> weak = weak_from_this();
  Status s = icmpv4Socket_->startReceive([weak, activity](PacketInfo& packet, uint64_t) {
    if (const auto self = weak.lock()) self->onIcmpv4Packet(packet);
  });
  if (succeeded(s)) {
    s = icmpv6Socket_->startReceive([weak, activity](PacketInfo& packet, uint64_t) {
      if (const auto self = weak.lock()) self->onIcmpv6Packet(packet);
    });
  }
  return failed(s) ? kStatusInvalidState : kStatusSuccess;
}

void UdpLocalProxy::stop() {
  if (icmpv4Socket_) icmpv4Socket_->close();
  icmpv4Socket_.reset();
  if (icmpv6Socket_) icmpv6Socket_->close();
  icmpv6Socket_.reset();
}

bool UdpLocalProxy::isOwnPacket(const PacketInfo& packet) {
  if (packet.m_transport.m_protocol != kIpProtoUdp || !packet.m_transport.m_udp ||
      packet.m_transport.m_headerSize < 2) {
    return false;
  }
  const uint16_t port = packetRead16(packet.m_transport.m_udp);
  return (packet.isIpv4() ? udpv4Ports_ : udpv6Ports_).contains(port);
}

void UdpLocalProxy::receivePacketFromVpn(const PacketInfo& packet) {
  const bool running = acquire();
  const std::shared_ptr<LocalProxy> proxy = proxy_.lock();
  if (running && proxy && hasUdpHeader(packet) && (packet.isIpv4() || packet.isIpv6())) {
    const uint16_t port = ntohs(packet.m_transport.m_udp->s_destPort);
    if (port == 53 || port == 5353) {
      divertDnsQuery(proxy, packet);
    } else {
      FlowKey key{};
      key.local = udpEndpoint(packet, false);
      key.remote = udpEndpoint(packet, true);
      key.protocol = kIpProtoUdp;
      if (const auto context = getFlowContext(proxy, key)) context->send(context, packet, nullptr);
    }
  }
  release();
}

void UdpLocalProxy::divertDnsQuery(const std::shared_ptr<LocalProxy>& proxy, const PacketInfo& packet) {
  std::weak_ptr<LocalProxy> weak = proxy;
  const Status taken = dnsProxyResolveLocally(packet, [weak](const PacketInfo& answer) {
    if (const auto target = weak.lock()) localProxyDeliverPacketTo(*target, answer);
  });
  if (taken >= 0) return;
  // Declined: answer REFUSED straight to the device.
  const PacketInfo copy = packet;
  packetTraceFromRecord(kDnsTraceCategory, kEvtLevelDebug, copy, kDnsRefusedTraceCode, true);
  uint32_t size = 0;
  if (dnsBuildRefusedAnswer(packet, &size, nullptr) != kStatusMoreData || size == 0) return;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (!buffer || dnsBuildRefusedAnswer(packet, &size, buffer.get()) != kStatusSuccess) return;
  PacketInfo answer;
  if (packetParse(answer, PacketBuffer{buffer.get(), 0, size}, kIfTypeIp) != kStatusSuccess) return;
  proxy->writePacket(answer);
}

std::shared_ptr<UdpFlowContext> UdpLocalProxy::getFlowContext(const std::shared_ptr<LocalProxy>& proxy,
                                                              const FlowKey& key) {
  const std::shared_ptr<FlowTable> table = flowTable();
  if (!table) return nullptr;
  const std::shared_ptr<FlowEntry> entry = table->findFlow(key);
  if (!entry) return nullptr;
  return attachFlowContext(proxy, entry, nullptr);
}

std::shared_ptr<UdpFlowContext> UdpLocalProxy::attachFlowContext(const std::shared_ptr<LocalProxy>& proxy,
                                                                 const std::shared_ptr<FlowEntry>& entry,
                                                                 const std::shared_ptr<UdpProxyFlow>& flow) {
  if (entry->closed.load() != 0) return nullptr;
  const std::shared_ptr<FlowContext> current = entry->getContext(ProxyType::LocalProxy);
  if (!current) return nullptr;
  if (auto udp = udpFlowContextCast(current)) return udp;
  auto context = UdpFlowContextImpl::create(entry->flowId, entry->pid, proxy, entry->key.local, entry->key.remote,
                                            flow);
  if (!context) return nullptr;
  if (!entry->setContext(ProxyType::LocalProxy, current, context)) {
    context->close(*entry);  // another thread attached first
    return nullptr;
  }
  if (failed(context->start())) revertFlowContext(entry, context);
  return context;
}

void UdpLocalProxy::revertFlowContext(const std::shared_ptr<FlowEntry>& entry,
                                      const std::shared_ptr<UdpFlowContext>& context) {
  if (entry->closed.load() != 0) return;
  if (entry->getContext(ProxyType::LocalProxy) != context) return;
  entry->setContext(ProxyType::LocalProxy, context, std::make_shared<DefaultFlowContext>());
}

std::shared_ptr<UdpFlowContext> UdpLocalProxy::getInboundFlowContext(const std::shared_ptr<LocalProxy>& proxy,
                                                                      const FlowKey& key, uint64_t pid,
                                                                      const std::shared_ptr<UdpProxyFlow>& flow) {
  const std::shared_ptr<FlowTable> table = flowTable();
  if (!table) return nullptr;
  std::shared_ptr<FlowEntry> entry = table->findFlow(key);
  if (!entry) {
    entry = table->addFlow(key, pid, 0, 0, 0);
    if (entry) flowRefreshPolicy(*entry);
  }
  if (!entry) return nullptr;
  return attachFlowContext(proxy, entry, flow);
}

std::shared_ptr<UdpProxyFlow> UdpLocalProxy::findOrCreateProxyFlow(uint32_t flowId, uint64_t pid,
                                                                   const std::shared_ptr<LocalProxy>& proxy,
                                                                   const SilSockAddress& source) {
  std::shared_ptr<UdpProxyFlow> result;
  if (!acquire()) {
    reportNoProxyFlow(flowId, "Local proxy is shutting down.");
    release();
    return result;
  }
  for (;;) {
    if (UdpProxyFlowTable::Entry* entry = proxyFlows_->find(source)) {
      result = entry->value;
      break;
    }
    std::shared_ptr<UdpProxyFlow> created = UdpProxyFlow::create(pid, proxy, source, flowId);
    if (!created) {
      reportNoProxyFlow(flowId, "Unable to create a proxy flow.");
      break;
    }
    const Status s = proxyFlows_->insert(source, created);
    if (succeeded(s)) {
      result = created;
      break;
    }
    created->shutdown();
    if (s != kStatusAlreadyExists) {
      reportNoProxyFlow(flowId, "Unable to create the proxy flow entry.");
      break;
    }
  }
  release();
  return result;
}

std::shared_ptr<UdpProxyFlow> UdpLocalProxy::findProxyFlow(uint32_t flowId,
                                                           const std::shared_ptr<UdpProxyFlow>& flow) {
  std::shared_ptr<UdpProxyFlow> result;
  if (!acquire()) {
    reportNoProxyFlow(flowId, "Local proxy is shutting down.");
  } else if (flow) {
    if (UdpProxyFlowTable::Entry* entry = proxyFlows_->find(flow->sourceEndpoint())) result = entry->value;
  }
  release();
  return result;
}

void UdpLocalProxy::releaseProxyFlow(uint32_t, const std::shared_ptr<UdpProxyFlow>& flow) {
  if (flow) proxyFlows_->release(flow->sourceEndpoint());
}

void UdpLocalProxy::addLocalPort(const SilSockAddress& source, uint16_t localPort, uint32_t flowId) {
  if (silFamily(source) == kSilFamilyIpv4) udpv4Ports_.add(localPort, flowId);
  if (silFamily(source) == kSilFamilyIpv6) udpv6Ports_.add(localPort, flowId);
  endpoints_.add(localPort, source);
}

void UdpLocalProxy::removeLocalPort(uint16_t family, uint16_t localPort, uint32_t) {
  if (family == kSilFamilyIpv4) udpv4Ports_.remove(localPort);
  if (family == kSilFamilyIpv6) udpv6Ports_.remove(localPort);
  endpoints_.remove(family, localPort);
}

// --- ICMP errors -----------------------------------------------------------------------------------------

void UdpLocalProxy::onIcmpv4Packet(PacketInfo& packet) {
  // The ICMP checksum is recomputed over the length the header gives: it
  // must be the length the packet has.
  if (acquire() && packet.isIpv4() && packet.m_network.m_fragmentOffset == 0 &&
      ntohs(packet.m_network.m_ipv4->s_totalLength) == packet.m_network.m_totalSize &&
      packet.m_transport.m_protocol == kIpProtoIcmp && packet.m_transport.m_icmp &&
      packet.m_transport.m_headerSize >= 4 && packet.m_transport.m_dataComplete) {
    const IcmpHeader* icmp = packet.m_transport.m_icmp;
    const uint8_t type = icmp->s_type;
    const uint32_t length = packet.m_transport.m_headerSize + packet.m_transport.m_dataSize;
    if ((type == 3 || type == 4 || type == 5 || type == 11 || type == 12) && length >= 36) {
      auto* quoted = reinterpret_cast<uint8_t*>(packet.m_transport.m_icmp) + 8;
      PacketInfo embedded;
      embedded.m_allowTruncated = true;  // an error quotes only the start of a long datagram
      const Status s = packetParse(embedded, PacketBuffer{quoted, 0, length - 8}, kIfTypeIp);
      if (s == kStatusSuccess && embedded.m_transport.m_protocol == kIpProtoUdp) {
        relayIcmpError(packet, embedded);
      } else if (failed(s) && s != kStatusUnsupportedInput && evtEnabled(kIcmpTraceCategory, kEvtLevelDebug)) {
        krv::evt::report(EV_LP_ICMP_INNER_PARSE_FAILED, kEvtLevelDebug, "Failed to parse inner packet for ICMP error",
                         uint32_t{type}, uint32_t{icmp->s_code}, uint32_t{ntohs(icmp->s_checksum)}, length - 8,
                         std::span<const uint8_t>(quoted, length - 8));
      }
    }
  }
  release();
}

void UdpLocalProxy::onIcmpv6Packet(PacketInfo& packet) {
  if (acquire() && packet.isIpv6() && packet.m_network.m_fragmentOffset == 0 &&
      packet.m_transport.m_protocol == kIpProtoIcmpv6 && packet.m_transport.m_icmpv6 &&
      packet.m_transport.m_headerSize >= 4 && packet.m_transport.m_dataComplete) {
    const uint8_t type = packet.m_transport.m_icmpv6->s_type;
    const uint32_t length = packet.m_transport.m_headerSize + packet.m_transport.m_dataSize;
    if (type >= 1 && type <= 4 && length >= 48) {
      auto* quoted = reinterpret_cast<uint8_t*>(packet.m_transport.m_icmpv6) + 8;
      PacketInfo embedded;
      embedded.m_allowTruncated = true;
      if (packetParse(embedded, PacketBuffer{quoted, 0, length - 8}, kIfTypeIp) == kStatusSuccess &&
          embedded.m_transport.m_protocol == kIpProtoUdp) {
        relayIcmpError(packet, embedded);
      }
    }
  }
  release();
}

void UdpLocalProxy::relayIcmpError(PacketInfo& icmpPacket, const PacketInfo& embedded) {
  // The quote must carry an IP header of the outer family and a whole UDP
  // header; its source port is the local port of one of this part's sockets.
  const uint16_t family = icmpPacket.isIpv4() ? kSilFamilyIpv4 : kSilFamilyIpv6;
  if ((family == kSilFamilyIpv4 ? !embedded.isIpv4() : !embedded.isIpv6()) || !hasUdpHeader(embedded)) return;
  const uint16_t port = ntohs(embedded.m_transport.m_udp->s_sourcePort);
  const SilSockAddress device = endpoints_.lookup(family, port);
  if (silFamily(device) == kSilFamilyNone) return;
  FlowKey key{};
  key.local = device;
  key.remote = udpEndpoint(embedded, true);
  key.protocol = embedded.m_transport.m_protocol;
  const std::shared_ptr<FlowTable> table = flowTable();
  const std::shared_ptr<FlowEntry> entry = table ? table->findFlow(key) : nullptr;
  if (!entry || entry->closed.load() != 0) return;
  if (const auto context = udpFlowContextCast(entry->getContext(ProxyType::LocalProxy))) {
    context->deliverIcmpError(icmpPacket, embedded);
  }
}

bool flowTableContains(FlowTable& table, const FlowKey& key) { return table.findFlow(key) != nullptr; }

}  // namespace vpn::proxy::local
