// UDP flow contexts and proxy flows of the local proxy.
#include "proxy/local/udp_flow_context.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <utility>

#include "net/packet/packet_parser.h"
#include "proxy/flow/ip_fragment_table.h"
#include "proxy/local/local_proxy.h"
#include "proxy/local/local_proxy_trace_events.h"
#include "proxy/local/udp_local_proxy.h"
#include "proxy/statistics/proxy_statistics.h"
#include "sil/sock/socket.h"
#include "base/packet/checksum.h"
#include "base/packet/ip_protocol.h"

namespace vpn::proxy::local {

namespace {

constexpr uint8_t kDevicePacketTtl = 64;
constexpr uint32_t kIpv4UdpHeaders = 28;
constexpr uint32_t kIpv6UdpHeaders = 48;
// Device packets up to this size are built on the receiving thread's stack.
constexpr uint32_t kDevicePacketOnStack = 2048;

bool udpFlowTraced() { return evtEnabled(kLocalProxyFlowCategory, kEvtLevelDebug); }
bool udpDataTraced() { return evtEnabled(kLocalProxyDataCategory, kEvtLevelDebug); }

ProxyStatistics::LocalSockets* udpCounters(uint16_t family) {
  auto& s = proxyStatistics().localProxy;
  if (family == kSilFamilyIpv4) return &s.s_proxy4.s_udp;
  if (family == kSilFamilyIpv6) return &s.s_proxy6.s_udp;
  return nullptr;
}

void countUdpSendError(uint16_t family) {
  if (auto* counters = udpCounters(family)) counters->s_sendErrors.fetch_add(1);
}

void traceProxyShutdown(uint32_t port, const SilSockAddress& source, const char* text) {
  if (udpDataTraced()) {
    krv::evt::report(EV_LP_UDP_PROXY_SHUTDOWN, kEvtLevelDebug, static_cast<uint16_t>(port), source, text);
  }
}

uint16_t portOf(const SilSockAddress& a) {
  return silIsIpFamily(silFamily(a)) ? a.m_address.ipv4.port : uint16_t{0};
}

// The endpoint {family, port, address} of one side of a parsed UDP packet
// (ports as carried); all zero for a packet without an IP header.
SilSockAddress packetEndpoint(const PacketInfo& packet, bool destination) {
  SilSockAddress a{};
  uint16_t port = 0;
  if (packet.m_transport.m_udp && packet.m_transport.m_headerSize >= 4) {
    std::memcpy(&port, reinterpret_cast<const uint8_t*>(packet.m_transport.m_udp) + (destination ? 2 : 0), 2);
  }
  if (packet.isIpv6()) {
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
    a.m_address.ipv6.port = port;
    std::memcpy(a.m_address.ipv6.addr, destination ? packet.m_network.m_ipv6->s_destIp : packet.m_network.m_ipv6->s_sourceIp, 16);
  } else if (packet.isIpv4()) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    a.m_address.ipv4.port = port;
    std::memcpy(a.m_address.ipv4.addr_b, destination ? packet.m_network.m_ipv4->s_destIp : packet.m_network.m_ipv4->s_sourceIp, 4);
  }
  return a;
}

}  // namespace

// --- proxy flow ------------------------------------------------------------------------------------------

UdpProxyFlow::UdpProxyFlow(uint64_t pid, const std::shared_ptr<LocalProxy>& proxy, const SilSockAddress& source,
                           uint32_t flowId)
    : pid_(pid), proxy_(proxy), source_(source), flowId_(flowId) {
  flowGuard_.reopen([this] { closeLocalSocket(); });
}

UdpProxyFlow::~UdpProxyFlow() {
  if (udpFlowTraced()) {
    krv::evt::report(EV_LP_UDP_PROXY_FLOW_DESTROYED, kEvtLevelDebug, static_cast<uint16_t>(localPort_), source_);
  }
  if (holdsRunningGuard_) proxy_->runningGuard().release();
}

std::shared_ptr<UdpProxyFlow> UdpProxyFlow::create(uint64_t pid, const std::shared_ptr<LocalProxy>& proxy,
                                                   const SilSockAddress& source, uint32_t flowId) {
  if (!proxy) return nullptr;
  auto flow = std::make_shared<UdpProxyFlow>(pid, proxy, source, flowId);
  if (failed(flow->init())) {
    flow->shutdown();
    return nullptr;
  }
  if (udpFlowTraced()) {
    krv::evt::report(EV_LP_UDP_PROXY_FLOW_STARTED, kEvtLevelDebug, flow->localPort(), source);
  }
  return flow;
}

Status UdpProxyFlow::init() {
  self_ = shared_from_this();
  holdsRunningGuard_ = true;  // a user reference whatever acquire answers
  Status status = kStatusFail;
  const char* text = nullptr;
  udp_ = udpLocalProxyOf(*proxy_);
  if (!proxy_->runningGuard().acquire()) {
    status = kStatusInvalidState;
    text = "The proxy is not running.";
  } else if (!udp_) {
    status = kStatusNotConfigured;
    text = "Unable to create the local socket.";
  } else if (!(socket_ = UdpSocket::create(&status, proxy_, silFamily(source_)))) {
    text = "Unable to create the local socket.";
  } else {
    const SilSockAddress local = socket_->localAddress();
    if (silFamily(local) == kSilFamilyNone) {
      status = makeStatus(0x80000016);
      text = "Unable to retrieve the proxy socket's local address.";
    } else {
      localPort_ = silIsIpFamily(silFamily(local)) ? ntohs(local.m_address.ipv4.port) : 0;
      udp_->addLocalPort(source_, static_cast<uint16_t>(localPort_), flowId_);
      status = kStatusSuccess;
    }
  }
  if (failed(status) && udpFlowTraced()) {
    krv::evt::report(EV_LP_UDP_PROXY_FLOW_FAILED, kEvtLevelDebug, source_, text, status);
  }
  return status;
}

void UdpProxyFlow::shutdown() {
  traceProxyShutdown(localPort_, source_, "Shutting down the proxy flow.");
  const auto keep = weak_from_this().lock();  // the close action may drop the last reference
  flowGuard_.close();
}

void UdpProxyFlow::closeLocalSocket() {
  const auto keep = weak_from_this().lock();
  traceProxyShutdown(localPort_, source_, "No more activity is allowed.");
  if (!socket_) {
    traceProxyShutdown(localPort_, source_, "The local socket is closed.");
    self_.reset();
    return;
  }
  traceProxyShutdown(localPort_, source_, "Closing the local socket.");
  if (localPort_ != 0xFFFFFFFF && udp_) {
    udp_->removeLocalPort(silFamily(source_), static_cast<uint16_t>(localPort_), flowId_);
  }
  const std::shared_ptr<UdpSocket> socket = socket_;
  socket->shutdown([this] {
    traceProxyShutdown(localPort_, source_, "The local socket is closed.");
    const auto last = std::move(self_);
    socket_.reset();
  });
}

Status UdpProxyFlow::start(const std::shared_ptr<UdpProxyFlow>& self) {
  Status status = kStatusSuccess;
  if (!flowGuard_.acquire()) {
    status = kStatusInvalidState;
  } else {
    uint8_t expected = 0;
    if (receiving_.compare_exchange_strong(expected, 1)) {
      std::weak_ptr<UdpProxyFlow> weak = self;
      status = socket_->startReceive([weak](SILSock::CSGBuffer* datagram, Status s, const SilSockAddress& from) {
        if (const auto flow = weak.lock()) flow->onReceive(datagram, s, from);
      });
    }
  }
  flowGuard_.release();
  return status;
}

void UdpProxyFlow::onReceive(SILSock::CSGBuffer* datagram, Status status, const SilSockAddress& from) {
  if (status != kStatusSuccess || !datagram) return;
  uint64_t length = 0;
  if (failed(datagram->getLength(&length)) || length > 0xFFFF) return;
  const uint32_t headers = devicePacketHeaders(from);
  if (headers == 0) return;
  // The datagram is copied once, behind the headers of its packet: on the
  // stack for the usual sizes.
  uint8_t onStack[kDevicePacketOnStack];
  std::vector<uint8_t> onHeap;
  uint8_t* packet = onStack;
  if (headers + length > sizeof onStack) {
    onHeap.resize(headers + length);
    packet = onHeap.data();
  }
  uint64_t copied = length;
  if (length && (failed(datagram->copy(packet + headers, &copied)) || copied != length)) return;
  const uint32_t total = writeDevicePacket(packet, static_cast<uint32_t>(length), from);
  if (total != 0) deliverDevicePacket(packet, total, from);
}

uint32_t UdpProxyFlow::devicePacketHeaders(const SilSockAddress& from) {
  const uint16_t family = silFamily(from);
  if (family == kSilFamilyIpv4) return kIpv4UdpHeaders;
  if (family == kSilFamilyIpv6) return kIpv6UdpHeaders;
  return 0;
}

bool UdpProxyFlow::buildDevicePacket(const uint8_t* payload, uint32_t length, const SilSockAddress& from,
                                     std::vector<uint8_t>* out) const {
  const uint32_t headers = devicePacketHeaders(from);
  if (headers == 0 || length > 0xFFFF) return false;
  out->assign(headers + length, 0);
  if (length) std::memcpy(out->data() + headers, payload, length);
  if (writeDevicePacket(out->data(), length, from) != 0) return true;
  out->clear();
  return false;
}

uint32_t UdpProxyFlow::writeDevicePacket(uint8_t* p, uint32_t length, const SilSockAddress& from) const {
  const uint16_t family = silFamily(from);
  const uint32_t headers = devicePacketHeaders(from);
  if (headers == 0) return 0;
  const uint32_t limit = family == kSilFamilyIpv4 ? 0xFFFF : 0xFFFF + 40;
  if (length > limit - headers) return 0;
  const uint32_t total = headers + length;
  std::memset(p, 0, headers);
  auto* udp = reinterpret_cast<UdpHeader*>(p + headers - 8);
  udp->s_sourcePort = portOf(from);
  udp->s_destPort = silFamily(source_) == family ? portOf(source_) : uint16_t{0};
  if (family == kSilFamilyIpv4) {
    auto* ip = reinterpret_cast<Ipv4Header*>(p);
    ip->s_versionIhl = 0x45;
    ip->s_totalLength = htons(static_cast<uint16_t>(total));
    ip->s_identification = htons(nextIpIdentification());
    ip->s_ttl = kDevicePacketTtl;
    ip->s_protocol = kIpProtoUdp;
    std::memcpy(ip->s_sourceIp, from.m_address.ipv4.addr_b, 4);
    std::memcpy(ip->s_destIp, source_.m_address.ipv4.addr_b, 4);
    ip->s_checksum = ipv4HeaderChecksum(ip);
    udp->s_length = htons(static_cast<uint16_t>(total - 20));
    udp->s_checksum = udpv4Checksum(ip, udp, p + headers);
    if (udp->s_checksum == 0) udp->s_checksum = 0xFFFF;  // 0 means no checksum
  } else {
    auto* ip = reinterpret_cast<Ipv6Header*>(p);
    ip->s_versionClassFlow = htonl(0x60000000u);
    ip->s_payloadLength = htons(static_cast<uint16_t>(total - 40));
    ip->s_nextHeader = kIpProtoUdp;
    ip->s_hopLimit = kDevicePacketTtl;
    std::memcpy(ip->s_sourceIp, from.m_address.ipv6.addr, 16);
    std::memcpy(ip->s_destIp, source_.m_address.ipv6.addr, 16);
    udp->s_length = htons(static_cast<uint16_t>(total - 40));
    udp->s_checksum = udpv6Checksum(ip, udp, p + headers);
  }
  return total;
}

void UdpProxyFlow::receiveDatagram(const uint8_t* payload, uint32_t length, const SilSockAddress& from) {
  std::vector<uint8_t> bytes;
  if (!buildDevicePacket(payload, length, from, &bytes)) return;
  deliverDevicePacket(bytes.data(), static_cast<uint32_t>(bytes.size()), from);
}

void UdpProxyFlow::deliverDevicePacket(uint8_t* bytes, uint32_t size, const SilSockAddress& from) {
  PacketInfo packet;
  if (packetParse(packet, PacketBuffer{bytes, 0, size}, kIfTypeIp) != kStatusSuccess) {
    if (auto* counters = udpCounters(silFamily(from))) counters->s_recvErrors.fetch_add(1);
    proxyStatistics().localProxy.s_dgram.s_recvErrors.fetch_add(1);
    return;
  }
  // A datagram from one of the device's own addresses is never the
  // application's peer.
  SilAddress sender{};
  std::memcpy(&sender, &from, sizeof sender);
  sender.m_address.ipv4.pad = 0;
  if (silFamily(from) == kSilFamilyIpv6) sender.m_address.ipv6.scope_id = 0;
  uint32_t index = 0;
  if (succeeded(proxy_->interfaceIndexOf(sender, &index))) return;
  if (!udp_) return;
  FlowKey key{};
  key.local = packetEndpoint(packet, true);
  key.remote = packetEndpoint(packet, false);
  key.protocol = kIpProtoUdp;
  const std::shared_ptr<UdpProxyFlow> self = weak_from_this().lock();
  if (!self) return;
  if (const auto context = udp_->getInboundFlowContext(proxy_, key, pid_, self)) context->deliverPacket(packet);
}

void UdpProxyFlow::send(const PacketInfo& packet, UdpSocket::TraceCallback trace, UdpSendCompletion completion) {
  if (!flowGuard_.acquire()) {
    flowGuard_.release();
    if (completion) completion(kStatusInvalidState, nullptr, 0, 0);
    return;
  }
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  packetPayloadView(packet, &data, &size);
  // The copy lives until the send has completed; never empty, so the
  // socket layer always gets a buffer.
  std::shared_ptr<uint8_t[]> copy = std::make_shared_for_overwrite<uint8_t[]>(size ? size : 1);
  if (size) std::memcpy(copy.get(), data, size);
  uint8_t tos = 0;
  uint8_t ttl = 0;
  if (packet.isIpv4()) {
    tos = packet.m_network.m_ipv4->s_tos;
    ttl = packet.m_network.m_ipv4->s_ttl;
  } else if (packet.isIpv6()) {
    tos = static_cast<uint8_t>(ntohl(packet.m_network.m_ipv6->s_versionClassFlow) >> 20);
    ttl = packet.m_network.m_ipv6->s_hopLimit;
  }
  const SilSockAddress destination = packetEndpoint(packet, true);
  uint8_t* bytes = copy.get();
  UdpSocket::SendCompletion done;
  if (completion) {
    done = [copy = std::move(copy), size, completion = std::move(completion)](Status status, uint64_t bytesSent) {
      completion(status, copy.get(), size, bytesSent);
    };
  } else {
    done = [copy = std::move(copy)](Status, uint64_t) {};  // keeps the bytes until the send completed
  }
  socket_->sendTo(bytes, size, tos, ttl, packet.m_network.m_dontFragment, destination, std::move(trace),
                  std::move(done));
  flowGuard_.release();
}

// --- flow context --------------------------------------------------------------------------------------

std::shared_ptr<UdpFlowContext> udpFlowContextCast(const std::shared_ptr<FlowContext>& context) {
  if (!context || context->contextKind != kLocalUdpContextKind) return nullptr;
  return std::static_pointer_cast<UdpFlowContext>(context);
}

UdpFlowContextImpl::UdpFlowContextImpl(uint32_t flowId, uint64_t pid, const std::shared_ptr<LocalProxy>& proxy,
                                       const SilSockAddress& source, const SilSockAddress& destination,
                                       const std::shared_ptr<UdpProxyFlow>& flow)
    : flowId_(flowId), proxy_(proxy), source_(source), destination_(destination) {
  udp_ = proxy_ ? udpLocalProxyOf(*proxy_) : nullptr;
  if (udp_) {
    proxyFlow_ = flow ? udp_->findProxyFlow(flowId, flow) : udp_->findOrCreateProxyFlow(flowId, pid, proxy, source);
  }
  contextGuard_.reopen([this] {
    traceFlowShutdown(kIpProtoUdp, flowId_, source_, destination_, "Flow shutdown complete.");
    const auto last = std::move(self_);
  });
}

UdpFlowContextImpl::~UdpFlowContextImpl() {
  if (udpFlowTraced()) krv::evt::report(EV_LP_UDP_FLOW_DESTROYED, kEvtLevelDebug, flowId_, source_, destination_);
  if (proxyFlow_ && udp_) udp_->releaseProxyFlow(flowId_, proxyFlow_);
  if (holdsRunningGuard_) proxy_->runningGuard().release();
}

std::shared_ptr<UdpFlowContext> UdpFlowContextImpl::create(uint32_t flowId, uint64_t pid,
                                                           const std::shared_ptr<LocalProxy>& proxy,
                                                           const SilSockAddress& source,
                                                           const SilSockAddress& destination,
                                                           const std::shared_ptr<UdpProxyFlow>& flow) {
  if (!proxy) return nullptr;
  auto context = std::make_shared<UdpFlowContextImpl>(flowId, pid, proxy, source, destination, flow);
  if (failed(context->init(context))) {
    context->shutdown();
    return nullptr;
  }
  if (udpFlowTraced()) {
    krv::evt::report(EV_LP_UDP_FLOW_STARTED, kEvtLevelDebug, flowId, context->proxyFlow_->localPort(), source,
                     destination);
  }
  return context;
}

Status UdpFlowContextImpl::init(const std::shared_ptr<UdpFlowContext>& self) {
  self_ = self;
  holdsRunningGuard_ = true;  // a user reference whatever acquire answers
  Status status = kStatusSuccess;
  const char* text = nullptr;
  if (!proxy_->runningGuard().acquire()) {
    status = kStatusInvalidState;
    text = "The proxy is not running.";
  } else if (!proxyFlow_) {
    status = kStatusNoMemory;
    text = "Unable to create the proxy flow.";
  }
  if (failed(status) && udpFlowTraced()) {
    krv::evt::report(EV_LP_UDP_FLOW_FAILED, kEvtLevelDebug, flowId_, source_, destination_, text, status);
  }
  return status;
}

bool UdpFlowContextImpl::isIdle(FlowEntry& flow) { return flowIsIdle(flow); }

void UdpFlowContextImpl::close(FlowEntry&) { shutdown(); }

void UdpFlowContextImpl::shutdown() {
  traceFlowShutdown(kIpProtoUdp, flowId_, source_, destination_, "Shutting down the flow.");
  const auto keep = self_;  // the close action drops self_
  contextGuard_.close();
}

Status UdpFlowContextImpl::start() {
  const Status status = contextGuard_.acquire() ? proxyFlow_->start(proxyFlow_) : kStatusInvalidState;
  contextGuard_.release();
  return status;
}

void UdpFlowContextImpl::send(const std::shared_ptr<UdpFlowContext>&, const PacketInfo& packet,
                              UdpSendCompletion completion) {
  if (!contextGuard_.acquire()) {
    contextGuard_.release();
    return;
  }
  if (udpDataTraced()) {
    krv::evt::report(EV_LP_UDP_TO_PROXY, kEvtLevelDebug, flowId_, uint64_t{packet.m_transport.m_dataSize}, source_,
                     destination_, proxyFlow_->localPort());
  }
  const uint32_t flowId = flowId_;
  const uint16_t family = silFamily(destination_);
  proxyFlow_->send(
      packet,
      [flowId](Status status, const char* name, uint64_t value) {
        if (!udpFlowTraced()) return;
        if (succeeded(status)) {
          krv::evt::report(EV_LP_UDP_OPTION_SET, kEvtLevelDebug, flowId, name, static_cast<uint32_t>(value));
        } else {
          krv::evt::report(EV_LP_UDP_OPTION_FAILED, kEvtLevelDebug, flowId, name, static_cast<uint32_t>(value), status);
        }
      },
      completion ? UdpSendCompletion([completion = std::move(completion), family](
                                         Status status, const uint8_t* data, uint64_t length, uint64_t sent) {
        completion(status, data, length, sent);
        if (failed(status)) countUdpSendError(family);
      })
                 : UdpSendCompletion([family](Status status, const uint8_t*, uint64_t, uint64_t) {
                     if (failed(status)) countUdpSendError(family);
                   }));
  contextGuard_.release();
}

void UdpFlowContextImpl::deliverPacket(const PacketInfo& packet) {
  if (udpDataTraced()) {
    krv::evt::report(EV_LP_UDP_TO_DEVICE, kEvtLevelDebug, flowId_, uint64_t{packet.m_network.m_totalSize}, source_,
                     destination_, proxyFlow_ ? proxyFlow_->localPort() : uint16_t{0});
  }
  bool dnsAnswer = false;
  if ((packet.isIpv4() || packet.isIpv6()) && packet.m_transport.m_protocol == kIpProtoUdp &&
      packet.m_transport.m_udp && packet.m_transport.m_headerSize >= 8) {
    const uint16_t port = ntohs(packet.m_transport.m_udp->s_sourcePort);
    dnsAnswer = port == 53 || port == 5353;
  }
  if (dnsAnswer) {
    localProxyDeliverPacketTo(*proxy_, packet);
  } else {
    proxy_->writePacket(packet);
  }
}

void UdpFlowContextImpl::deliverIcmpError(PacketInfo& icmpPacket, const PacketInfo& embedded) {
  // Only an error of an accepted type whose quote has an IP header of the
  // outer family and a whole UDP header inside the message is rewritten;
  // anything else is dropped.
  if (icmpPacket.m_network.m_fragmentOffset != 0 || !icmpPacket.m_transport.m_icmp ||
      icmpPacket.m_transport.m_headerSize < 4) {
    return;
  }
  if (embedded.m_transport.m_protocol != kIpProtoUdp || !embedded.m_transport.m_udp ||
      embedded.m_transport.m_headerSize < 8) {
    return;
  }
  const uint8_t type = icmpPacket.m_transport.m_icmp->s_type;
  const uint8_t code = icmpPacket.m_transport.m_icmp->s_code;
  auto& stats = proxyStatistics().localProxy;
  if (!icmpPacket.m_transport.m_dataComplete) return;
  if (icmpPacket.isIpv4() && icmpPacket.m_transport.m_protocol == kIpProtoIcmp) {
    if (!(type == 3 || type == 4 || type == 5 || type == 11 || type == 12) || !embedded.isIpv4()) return;
    // The checksums are recomputed over the lengths the headers give.
    if (ntohs(icmpPacket.m_network.m_ipv4->s_totalLength) != icmpPacket.m_network.m_totalSize) return;
    if (silFamily(source_) != kSilFamilyIpv4) return;
    stats.s_proxy4.s_icmpErrorReceived.fetch_add(1);
    if (udpFlowTraced()) {
      SilAddress reporter{};
      reporter.m_address.ipv4.addr_family = kSilFamilyIpv4;
      std::memcpy(reporter.m_address.ipv4.addr_b, icmpPacket.m_network.m_ipv4->s_sourceIp, 4);
      krv::evt::report(EV_LP_UDP_ICMP_ERROR, kEvtLevelDebug, flowId_, source_, destination_, reporter,
                       uint16_t{type}, uint16_t{code});
    }
    Ipv4Header* outer = icmpPacket.m_network.m_ipv4;
    std::memcpy(outer->s_destIp, source_.m_address.ipv4.addr_b, 4);
    outer->s_identification = htons(nextIpIdentification());
    outer->s_checksum = 0;
    outer->s_checksum = ipv4HeaderChecksum(outer);
    Ipv4Header* inner = embedded.m_network.m_ipv4;
    std::memcpy(inner->s_sourceIp, source_.m_address.ipv4.addr_b, 4);
    inner->s_identification = htons(1);
    embedded.m_transport.m_udp->s_sourcePort = source_.m_address.ipv4.port;
    auto* icmp = reinterpret_cast<uint8_t*>(icmpPacket.m_transport.m_icmp);
    icmpPacket.m_transport.m_icmp->s_checksum = 0;
    icmpPacket.m_transport.m_icmp->s_checksum = icmpv4Checksum(outer, icmp);
  } else if (icmpPacket.isIpv6() && icmpPacket.m_transport.m_protocol == kIpProtoIcmpv6) {
    if (type < 1 || type > 4 || !embedded.isIpv6()) return;
    if (silFamily(source_) != kSilFamilyIpv6) return;
    stats.s_proxy6.s_icmpErrorReceived.fetch_add(1);
    if (udpFlowTraced()) {
      SilAddress reporter{};
      reporter.m_address.ipv6.addr_family = kSilFamilyIpv6;
      std::memcpy(reporter.m_address.ipv6.addr, icmpPacket.m_network.m_ipv6->s_sourceIp, 16);
      krv::evt::report(EV_LP_UDP_ICMP_ERROR, kEvtLevelDebug, flowId_, source_, destination_, reporter,
                       uint16_t{type}, uint16_t{code});
    }
    Ipv6Header* outer = icmpPacket.m_network.m_ipv6;
    std::memcpy(outer->s_destIp, source_.m_address.ipv6.addr, 16);
    std::memcpy(embedded.m_network.m_ipv6->s_sourceIp, source_.m_address.ipv6.addr, 16);
    embedded.m_transport.m_udp->s_sourcePort = source_.m_address.ipv6.port;
    icmpPacket.m_transport.m_icmpv6->s_checksum = 0;
    icmpPacket.m_transport.m_icmpv6->s_checksum =
        icmpv6Checksum(outer, icmpPacket.m_transport.m_icmpv6,
                       icmpPacket.m_transport.m_headerSize + icmpPacket.m_transport.m_dataSize);
  } else {
    return;
  }
  proxy_->writePacket(icmpPacket);
}

}  // namespace vpn::proxy::local
