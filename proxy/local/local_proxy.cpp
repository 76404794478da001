// The local proxy object, its TCP part's port sets and the C entry points.
#include "proxy/local/local_proxy.h"

#include <atomic>

#include "net/packet/packet_parser.h"
#include "net/routes/adapter_table.h"
#include "policy/dns/dns_snoop.h"
#include "proxy/bridge/proxy_bridge.h"
#include "proxy/flow/flow_table.h"
#include "proxy/flow/fragment_key_map.h"
#include "proxy/flow/ip_fragment_table.h"
#include "proxy/local/icmp_local_proxy.h"
#include "proxy/local/local_proxy_trace_events.h"
#include "proxy/local/udp_local_proxy.h"
#include "proxy/statistics/proxy_statistics.h"

namespace vpn::proxy::local {

namespace {

constexpr uint32_t kLocalProxyType = 1;
constexpr uint32_t kDeviceMtu = 1500;

// The process-wide instance; written by create and destroy only.
std::atomic<std::shared_ptr<LocalProxyImpl>> g_localProxy;

// A parsed view of a packet the proxy made or joined.
PacketInfo parsedPacket(uint8_t* data, uint32_t size) {
  PacketInfo packet;
  packetParse(packet, PacketBuffer{data, 0, size}, kIfTypeIp);
  return packet;
}

}  // namespace

LocalProxyConstants& localProxyConstants() {
  static LocalProxyConstants constants;
  return constants;
}

// --- port sets ---------------------------------------------------------------------------------------

void LocalPortSet::add(uint16_t port, uint32_t flowId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, inserted] = ports_.try_emplace(port, Registration{flowId, 1});
  if (!inserted) ++it->second.count;
}

void LocalPortSet::remove(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = ports_.find(port);
  if (it == ports_.end()) return;
  if (--it->second.count == 0) ports_.erase(it);
}

bool LocalPortSet::contains(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ports_.count(port) != 0;
}

// --- TCP part ------------------------------------------------------------------------------------------

bool TcpLocalProxy::isOwnPacket(const PacketInfo& packet) {
  if (packet.m_transport.m_protocol != kIpProtoTcp || !packet.m_transport.m_tcp ||
      packet.m_transport.m_headerSize < 4) {
    return false;
  }
  const uint16_t port = packetRead16(packet.m_transport.m_tcp);
  return (packet.isIpv4() ? tcpV4_ : tcpV6_).contains(port);
}

void TcpLocalProxy::addLocalPort(uint32_t family, uint16_t port, uint32_t flowId) {
  if (family == kSilFamilyIpv4 || family == kSilFamilyIpv6) portSet(family).add(port, flowId);
}

void TcpLocalProxy::removeLocalPort(uint32_t family, uint16_t port) {
  if (family == kSilFamilyIpv4 || family == kSilFamilyIpv6) portSet(family).remove(port);
}

void TcpLocalProxy::removeFlow(const FlowKey& key) {
  const std::shared_ptr<FlowTable> table = flowTable();
  if (!table) return;
  const std::shared_ptr<FlowEntry> flow = table->findFlow(key);
  if (!flow) return;
  flow->releaseContexts();
  if (!flow->markRemoved()) return;
  proxyStatistics().localProxy.s_tcp.s_flowsDeleted.fetch_add(1);
  table->removeFlow(flow, "TcpLocalProxy::removeFlow");
}

void TcpLocalProxy::flowRunning(const void* context, uint32_t flowId, const SilSockAddress& local,
                                const SilSockAddress& remote) {
  std::lock_guard<std::mutex> lock(runningMutex_);
  running_[context] = RunningFlow{flowId, local, remote};
}

void TcpLocalProxy::flowGone(const void* context) {
  std::lock_guard<std::mutex> lock(runningMutex_);
  running_.erase(context);
}

uint32_t TcpLocalProxy::runningFlowCount() {
  std::lock_guard<std::mutex> lock(runningMutex_);
  return static_cast<uint32_t>(running_.size());
}

void TcpLocalProxy::traceRunningFlows() {
  std::lock_guard<std::mutex> lock(runningMutex_);
  for (const auto& [context, flow] : running_) {
    traceTcpFlowFailure(flow.flowId, "The proxy did not stop in time; still running:", flow.local, kTowardsNetwork,
                        flow.remote, kStatusTimeout);
  }
}

// --- the proxy -------------------------------------------------------------------------------------------

LocalProxyImpl::LocalProxyImpl(Status* status, ProxyBridge& bridge, TcpSocketFactory socketFactory)
    : bridge_(bridge),
      socketFactory_(socketFactory ? socketFactory : &createLocalTcpSocket),
      interfaceLookup_(&adapterTableFindIndexByAddress) {
  *status = kStatusNoMemory;
  if (succeeded(palEventInit(&stoppedEvent_, kPalEventManual))) {
    palEventSet(&stoppedEvent_);  // made stopped: a wait returns at once
    *status = kStatusSuccess;
  } else {
    stop();
  }
}

LocalProxyImpl::~LocalProxyImpl() {
  if (stoppedEvent_.initialised) palEventDestroy(&stoppedEvent_);
}

void LocalProxyImpl::setDatagramParts(std::shared_ptr<LocalDatagramPart> udp,
                                      std::shared_ptr<LocalDatagramPart> icmp) {
  udp_ = std::move(udp);
  icmp_ = std::move(icmp);
}

Status LocalProxyImpl::start() {
  std::shared_ptr<LocalProxyImpl> self = weak_from_this().lock();
  const bool reopened = runningGuard_.reopen([self] {
    if (self->stoppedEvent_.initialised) palEventSet(&self->stoppedEvent_);
  });
  if (!reopened) return kStatusInvalidState;
  // A wait after this start's stop waits for this start's flows.
  if (stoppedEvent_.initialised) palEventReset(&stoppedEvent_);
  if (icmp_ && failed(icmp_->start())) return kStatusInvalidState;
  if (udp_ && failed(udp_->start())) return kStatusInvalidState;
  return kStatusSuccess;
}

void LocalProxyImpl::stop() {
  if (runningGuard_.isActive()) runningGuard_.close();
  if (const std::shared_ptr<FlowTable> table = flowTable()) table->closeFlowsOfType(ProxyType::LocalProxy);
  if (icmp_) icmp_->stop();
  if (udp_) udp_->stop();
}

Status LocalProxyImpl::waitStopped() {
  if (!stoppedEvent_.initialised) return kStatusSuccess;
  const uint64_t deadline = localProxyConstants().waitStoppedMs;
  const Status s = palEventWait(&stoppedEvent_, &deadline);
  if (succeeded(s)) return s;
  tcp_.traceRunningFlows();
  return kStatusTimeout;
}

bool LocalProxyImpl::handlePacket(const PacketInfo& packet) {
  if (packet.m_network.m_fragmentOffset != 0) return false;
  switch (packet.m_transport.m_protocol) {
    case kIpProtoIcmp:
    case kIpProtoIcmpv6:
      return icmp_ && icmp_->isOwnPacket(packet);
    case kIpProtoTcp:
      return tcp_.isOwnPacket(packet);
    case kIpProtoUdp:
      return udp_ && udp_->isOwnPacket(packet);
    default:
      return false;
  }
}

std::shared_ptr<TcpSocket> LocalProxyImpl::createSocket(Status* status, uint16_t family,
                                                        const SILSock::DebugLoggerRef& logger) {
  return socketFactory_(status, shared_from_this(), family, logger);
}

Status LocalProxyImpl::interfaceIndexOf(const SilAddress& address, uint32_t* index) {
  return interfaceLookup_ ? interfaceLookup_(&address, index) : kStatusNotFound;
}

void LocalProxyImpl::receivePacket(const PacketInfo& packet) {
  if (packet.m_status != kStatusSuccess) return;
  if (!packet.m_network.m_isFragment) {
    dispatchPacket(packet);
    return;
  }
  const std::shared_ptr<IpFragmentTable> fragments = ipFragmentTable();
  if (!fragments || fragments->addFragment(packet) != kStatusSuccess) return;
  const FragmentKey key = fragmentKeyForPacket(packet);
  if (const std::shared_ptr<IpFragmentList> list = fragments->takeFragments(key)) {
    if (const std::shared_ptr<IpFragment> joined = ipReassembleFragments(*list)) {
      dispatchPacket(parsedPacket(joined->data + joined->offset, joined->size));
    }
  }
  fragmentKeyToFlowKeyTable().removeFragmentKey(key);
}

void LocalProxyImpl::dispatchPacket(const PacketInfo& packet) {
  if (packet.m_status != kStatusSuccess) return;
  switch (packet.m_transport.m_protocol) {
    case kIpProtoIcmp:
    case kIpProtoIcmpv6:
      if (icmp_) icmp_->receivePacketFromVpn(packet);
      return;
    case kIpProtoUdp:
      if (udp_ && packet.m_transport.m_udp && packet.m_transport.m_headerSize != 0) udp_->receivePacketFromVpn(packet);
      return;
    default:
      return;  // TCP comes through the endpoint's accept
  }
}

void LocalProxyImpl::writePacket(const PacketInfo& packet) {
  auto& stats = proxyStatistics().localProxy;
  const uint32_t total = packet.m_network.m_totalSize;
  stats.s_dgram.s_packetsReceived.fetch_add(1);
  stats.s_dgram.s_bytesReceived.fetch_add(total);
  if (total <= kDeviceMtu) {
    bridge_.writePacket(kLocalProxyType, packet, 1);
    return;
  }
  std::shared_ptr<IpFragmentList> list;
  if (succeeded(ipFragmentPacket(packet, kDeviceMtu, &list)) && list) {
    for (IpFragment* f = list->next(nullptr); f; f = list->next(f)) {
      bridge_.writePacket(kLocalProxyType, parsedPacket(f->data + f->offset, f->size), 1);
    }
    return;
  }
  if (packet.isIpv4() || packet.isIpv6()) {
    auto& family = packet.isIpv4() ? stats.s_proxy4 : stats.s_proxy6;
    if (packet.m_transport.m_protocol == kIpProtoUdp) family.s_udp.s_recvErrors.fetch_add(1);
    if (packet.m_transport.m_protocol == kIpProtoIcmp) family.s_icmp.s_recvErrors.fetch_add(1);
  }
  stats.s_dgram.s_recvErrors.fetch_add(1);
}

// --- entry points -----------------------------------------------------------------------------------------

std::shared_ptr<LocalProxy> localProxyInstance() { return g_localProxy.load(); }

Status localProxyCreate() {
  const UdpLocalProxyOptions udp;
  return localProxyCreateWith(proxyBridge(), &createLocalTcpSocket, &udp);
}

Status localProxyCreateWith(ProxyBridge& bridge, TcpSocketFactory socketFactory, const UdpLocalProxyOptions* udp) {
  Status status = kStatusNoMemory;
  auto proxy = std::make_shared<LocalProxyImpl>(&status, bridge, socketFactory);
  if (failed(status)) proxy.reset();
  if (proxy && udp) {
    proxy->setDatagramParts(std::make_shared<UdpLocalProxy>(proxy, *udp), std::make_shared<IcmpLocalProxy>(proxy));
  }
  g_localProxy.store(proxy);
  if (!proxy) return kStatusNoMemory;
  const ProxyCallbacks callbacks{&localProxyReceivePacket, &localProxyAcceptTcpFlow};
  const Status s = bridge.registerProxy(kLocalProxyType, &callbacks);
  if (failed(s)) g_localProxy.store(nullptr);
  return s;
}

Status localProxyStart() {
  const auto proxy = g_localProxy.load();
  return proxy ? proxy->start() : kStatusInvalidState;
}

bool localProxyHandlePacket(const PacketInfo& packet) {
  const auto proxy = g_localProxy.load();
  return proxy && proxy->handlePacket(packet);
}

void localProxyStop() {
  if (const auto proxy = g_localProxy.load()) proxy->stop();
}

Status localProxyWaitStopped() {
  const auto proxy = g_localProxy.load();
  return proxy ? proxy->waitStopped() : kStatusSuccess;
}

void localProxyDestroy() {
  const auto proxy = g_localProxy.exchange(nullptr);
  if (!proxy) return;
  proxy->bridge().unregisterProxy(kLocalProxyType);
}

Status localProxyReceivePacket(std::shared_ptr<FlowEntry>&, const PacketInfo& packet) {
  if (const auto proxy = g_localProxy.load()) proxy->receivePacket(packet);
  return kStatusSuccess;
}

Status localProxyAcceptTcpFlow(const std::shared_ptr<vpn::proxy::TcpSocket>& socket, const SilSockAddress& local,
                               const SilSockAddress& remote, const VPN_FLOW_PARAMS& params, TcpSocketEvents** owner) {
  const auto proxy = g_localProxy.load();
  if (!proxy) return kStatusNoMemory;
  return TcpLocalProxy::acceptFlow(proxy, socket, local, remote, &params, owner);
}

void localProxyWritePacket(const PacketInfo& packet) {
  if (const auto proxy = g_localProxy.load()) proxy->writePacket(packet);
}

void localProxyDeliverPacketTo(LocalProxy& proxy, const PacketInfo& packet) {
  if (krv::policy::DnsSnoopCache* cache = krv::policy::DnsSnoopCache::instance()) {
    const PacketInfo copy = packet;
    cache->clampTtl(copy);
    cache->parseResponse(copy);
    cache->recordQuery(copy);
  }
  proxy.writePacket(packet);
}

void localProxyDeliverPacket(const PacketInfo& packet) {
  if (const auto proxy = g_localProxy.load()) localProxyDeliverPacketTo(*proxy, packet);
}

}  // namespace vpn::proxy::local
