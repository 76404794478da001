#include "proxy/tcp/tcp_proxy.h"

#include <new>

#include "proxy/flow/flow_snapshot.h"
#include "proxy/flow/flow_table.h"
#include "proxy/statistics/proxy_statistics.h"
#include "proxy/tcp/tcp_segment_builder.h"
#include "proxy/tcp/tcp_trace_events.h"
#include "base/packet/tcp_options.h"

namespace vpn::proxy {

namespace {

struct InvalidFlagPattern {
  uint8_t mask;
  uint8_t value;
};

constexpr InvalidFlagPattern kInvalidFlags[] = {
    {0x11, 0x01},  // FIN without ACK
    {0x18, 0x08},  // PSH without ACK
    {0x30, 0x20},  // URG without ACK
    {0x05, 0x05},  // FIN with RST
    {0x03, 0x03},  // SYN with FIN
    {0x06, 0x06},  // SYN with RST
    {0xFF, 0xFF},  // every flag
    {0xFF, 0x00},  // no flag
    {0xFF, 0x29},  // exactly FIN + PSH + URG
};

// The discard traces of segments that reach no flow (category 222).
void traceProxySegment(const char* label, const TcpRecvBufferImpl& segment) {
  if (!evtEnabled(kTcpDataCategory, kEvtLevelDebug)) return;
  char flags[6];
  tcpFlagsToString(segment.tcpHeader, flags);
  const uint32_t sport = packetRead16(segment.tcpHeader);
  const uint32_t dport = packetRead16(segment.tcpHeader + 2);
  const uint32_t payload = segment.length;
  if (payload != 0) {
    krv::evt::report(EV_TCP_DISCARD_DATA, kEvtLevelDebug, label, sport, dport, payload, flags, segment.seqStart,
                     segment.seqStart + payload, segment.ack, uint32_t{segment.window});
  } else {
    krv::evt::report(EV_TCP_DISCARD, kEvtLevelDebug, label, sport, dport, 0u, flags, segment.seqStart, segment.ack,
                     uint32_t{segment.window});
  }
}

std::shared_ptr<TcpFlow> flowOfEntry(FlowEntry& entry) {
  std::shared_ptr<FlowContext> context = entry.getTcpContext();
  if (!context || context->contextKind != kTcpFlowContextKind) return nullptr;
  return static_cast<TcpFlowContext&>(*context).flow;
}

}  // namespace

bool tcpFlagsInvalid(uint8_t flags) {
  for (const InvalidFlagPattern& p : kInvalidFlags) {
    if ((flags & p.mask) == p.value) return true;
  }
  return false;
}

void TcpFlowContext::fillSnapshot(FlowEntry&, FlowSnapshot& snapshot) {
  if (flow) flow->fillSnapshot(snapshot);
}

// --- TcpProxy -------------------------------------------------------------------------------

Status TcpProxy::attach(std::shared_ptr<TcpProxyVpnEvents> events) {
  std::shared_ptr<TcpProxyVpnEvents> expected;
  if (!events_.compare_exchange_strong(expected, std::move(events))) return kStatusWrongState;
  return kStatusSuccess;
}

Status TcpProxy::detach() {
  std::shared_ptr<TcpProxyVpnEvents> previous = events_.exchange(nullptr);
  return previous ? kStatusSuccess : kStatusNotInitialized;
}

Status TcpProxy::processPacket(const std::shared_ptr<FlowEntry>& entry, const PacketInfo& packet) {
  if (packet.m_network.m_isFragment) {
    const FlowKey key = flowKeyFromHeaders(packet, true);
    krv::evt::report(EV_TCP_FRAGMENT, kEvtLevelDebug, entry ? entry->flowId : 0u, key.local, key.remote,
                     packet.m_network.m_identification, packet.m_network.m_totalSize,
                     packet.m_network.m_fragmentOffset);
    return kStatusCheckFailed;
  }
  std::shared_ptr<TcpFlow> target = entry ? flowOfEntry(*entry) : nullptr;
  if (target && target->tcpState() >= EstablishedState) flowRefreshPolicy(*entry);
  const uint32_t headroom = (target && packet.m_transport.m_dataSize != 0) ? target->receiveHeadroom() : 0;
  TcpRecvBufferImpl* segment = tcpMakeRecvBuffer(packet, headroom);
  if (segment == nullptr) return kStatusInvalidState;
  if (tcpFlagsInvalid(segment->flags)) {
    delete segment;
    return kStatusCheckFailed;
  }
  if (!entry) {
    delete segment;
    return kStatusInvalidState;
  }
  if (target) {
    segment->flow = target.get();
    auto* item = makeWorkItem<TcpWork<TcpRecvBufferImpl*>>(target, &TcpFlow::onSegment, segment);
    if (item == nullptr) {
      delete segment;
      return kStatusNoMemory;
    }
    target->queueWork(item, false);
    return kStatusSuccess;
  }
  std::shared_ptr<TcpProxyVpnEvents> events = events_.load();
  if ((segment->flags & (kTcpSyn | kTcpFin | kTcpRst | kTcpAck)) == kTcpSyn) {
    newPassiveFlow(entry, segment, events);
    return kStatusNoMemory;
  }
  traceProxySegment("Recv_discard", *segment);
  if ((segment->flags & kTcpRst) == 0) replyReset(packet, *segment, events);
  delete segment;
  return kStatusNotFound;
}

void TcpProxy::newPassiveFlow(const std::shared_ptr<FlowEntry>& entry, TcpRecvBufferImpl* syn,
                              const std::shared_ptr<TcpProxyVpnEvents>& events) {
  std::shared_ptr<TcpFlow> flow;
  std::shared_ptr<TcpFlowContext> context;
  try {
    flow = std::make_shared<TcpFlow>(entry->key, entry->flowId, false, proxyType_, events, shared_from_this(),
                                     nullptr);
    context = std::make_shared<TcpFlowContext>(flow);
  } catch (const std::bad_alloc&) {
    delete syn;
    return;
  }
  entry->setTcpContext(context);
  syn->flow = flow.get();
  auto* item = makeWorkItem<TcpWork<TcpRecvBufferImpl*>>(flow, &TcpFlow::onFlowCreate, syn);
  flow->setUp(flow, entry);
  if (item == nullptr) {
    delete syn;
    return;
  }
  flow->queueWork(item, false);
}

void TcpProxy::replyReset(const PacketInfo& packet, const TcpRecvBufferImpl& segment,
                          const std::shared_ptr<TcpProxyVpnEvents>& events) {
  const FlowKey key = flowKeyFromHeaders(packet, true);  // local: the segment's source
  const bool ack = (segment.flags & kTcpAck) != 0;
  const uint32_t sequence = ack ? segment.ack : 0;
  const uint32_t acknowledgement =
      ack ? 0 : segment.seqStart + ((segment.flags & (kTcpSyn | kTcpFin)) ? 1u : 0u) + segment.length;
  TcpSendBufferImpl* rst = tcpBuildSegment(key.remote, key.local, ack ? kTcpRst : (kTcpRst | kTcpAck), sequence,
                                           acknowledgement, 0, nullptr, 0, nullptr, 0);
  if (rst == nullptr) return;
  if (events) {
    traceProxySegment("Send_rst", segment);
    events->writePacket(rst->packet);
  }
  delete rst;
}

Status TcpProxy::connect(std::shared_ptr<TcpSocket>* socket, const SilSockAddress& deviceAddress,
                         const SilSockAddress& remoteAddress, TcpSocketEvents* owner) {
  if (owner == nullptr || socket == nullptr) return kStatusInvalidArg;
  std::shared_ptr<FlowTable> table = flowTable();
  FlowKey key{};
  key.local = toSockAddrRecord(deviceAddress);
  key.remote = toSockAddrRecord(remoteAddress);
  key.protocol = kIpProtoTcp;
  std::shared_ptr<FlowEntry> entry = table ? table->addFlow(key, kUnknownProcessId, 0, 1, 0) : nullptr;
  if (!entry) return kStatusNoMemory;
  auto undo = [&](Status status) {
    if (entry->markRemoved()) table->removeFlow(entry, "TcpProxy::connect");
    return status;
  };
  std::shared_ptr<TcpFlow> flow;
  try {
    flow = std::make_shared<TcpFlow>(entry->key, entry->flowId, true, proxyType_, events_.load(), shared_from_this(),
                                     owner);
  } catch (const std::bad_alloc&) {
    return undo(kStatusNoMemory);
  }
  std::shared_ptr<TcpFlowContext> context;
  try {
    context = std::make_shared<TcpFlowContext>(flow);
  } catch (const std::bad_alloc&) {
    return undo(kStatusAlreadyExists);
  }
  entry->setTcpContext(context);
  flow->setUp(flow, entry);
  *socket = flow;
  return kStatusSuccess;
}

Status TcpProxy::flowClosed(const FlowKey& key) {
  std::shared_ptr<FlowTable> table = flowTable();
  if (!table) return kStatusNotFound;
  std::shared_ptr<FlowEntry> entry = table->findFlow(key);
  if (!entry) return kStatusNotFound;
  table->removeFlowByKey(key, "TcpProxy::flowClosed");
  entry->releaseContexts();
  if (entry->markRemoved()) table->removeFlow(entry, "TcpProxy::flowClosed");
  return table->findFlow(key) ? kStatusTcpFlowStillPresent : kStatusSuccess;
}

// --- the manager ------------------------------------------------------------------------------

uint64_t TcpProxyManagerImpl::createProxy(int32_t type) { return slots_.create(type); }

void TcpProxyManagerImpl::destroyProxy(uint64_t id) { slots_.destroy(id); }

Status TcpProxyManagerImpl::attachProxy(uint64_t id, std::shared_ptr<TcpProxyVpnEvents> events,
                                        std::shared_ptr<TcpProxy>* out) {
  if (out) out->reset();
  if (!events || out == nullptr) return kStatusInvalidArg;
  return slots_.attach(id, std::move(events), out);
}

Status TcpProxyManagerImpl::detachProxy(uint64_t id) { return slots_.detach(id); }

}  // namespace vpn::proxy
