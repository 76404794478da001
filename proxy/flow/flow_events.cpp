// A flow's byte accounting, its diagnostic events (Open, Status, Close,
// Block) for the diagnostics event manager, and the traces of its life.
#include <cstring>

#include "net/packet/packet_parser.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/flow/flow_trace_events.h"
#include "eventlog/event_call.h"
#include "base/ip/address_text.h"
#include "services/diags/diags_notifications.h"

namespace vpn::proxy {

namespace {

diags::Notifications* eventManager() { return diags::notifications(); }

// The effective flow-collection mode: the policy's unless it set none.
uint32_t flowCollectionMode(diags::Notifications& n) {
  const uint32_t imposed = n.policyDataFlowCollection();
  return imposed != diags::kFlowCollectionNoOverride ? imposed : n.dataFlowCollection();
}

const char* remoteHostText(const FlowEntry& flow) {
  return flow.remoteName.hostName.empty() ? "<NoName>" : flow.remoteName.hostName.c_str();
}

// The remote endpoint an event names: the address the remote name was
// recorded for, with the key's port, when the flow has a name.
SilSockAddress eventRemoteEndpoint(const FlowEntry& flow) {
  if (flow.remoteName.hostName.empty()) return flow.key.remote;
  SilSockAddress remote{};
  std::memcpy(&remote, &flow.remoteName.address, sizeof flow.remoteName.address);
  remote.m_address.ipv4.port = flow.key.remote.m_address.ipv4.port;
  return remote;
}

// Loopback (127/8, ::1), link-local (169.254/16, 224.0.0/24, fe80::/10,
// ff02::/16), the limited broadcast and multicast addresses: ends whose UDP
// flows write no close summary.
bool isLocalScopeEndpoint(const SilSockAddress& a) {
  const auto& x = a.m_address;
  if (x.ipv4.addr_family == kSilFamilyIpv4) {
    const uint8_t* b = x.ipv4.addr_b;
    return b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] & 0xF0) == 0xE0 ||
           (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);
  }
  if (x.ipv6.addr_family == kSilFamilyIpv6) {
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t* b = x.ipv6.addr;
    return std::memcmp(b, kLoopback, 16) == 0 || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || b[0] == 0xFF;
  }
  return false;
}

bool isUnreportedUdpPort(uint16_t port, uint16_t family) {
  if (port == 53 || port == 5353 || port == 137 || port == 138) return true;
  if (family == kSilFamilyIpv4) return port == 67 || port == 68;
  return port == 546 || port == 547;
}

}  // namespace

void flushFlowEvents() {
  if (diags::Notifications* n = eventManager()) n->postEvent(nullptr, 1);
}

// --- byte accounting ---------------------------------------------------------------

bool shouldOpenFlowEvents(FlowEntry& flow, bool lockProxyType) {
  if (flow.eventOpen.load() != 0) return false;
  diags::Notifications* n = eventManager();
  if (n == nullptr || !n->isFlowCollectionActive() || (flow.hidden.load() & 1) != 0) return false;
  uint32_t type = 0;
  if (lockProxyType) {
    FlowLockGuard guard(flow);
    type = flow.proxyType.load();
  } else {
    type = flow.proxyType.load();
  }
  if (type == DiscardProxy) return false;
  switch (flowCollectionMode(*n)) {
    case diags::kFlowCollectionAll: return true;
    case diags::kFlowCollectionTunnelled: return type == RpcProxy;
    default: return false;
  }
}

void FlowEntry::countBytes(uint64_t bytes, bool sent, bool takeLock) {
  if (takeLock) lock();
  lastUsedTick = flowTick();
  if (proxyType.load() != DiscardProxy) {
    (sent ? packetsSent : packetsReceived) += 1;
    (sent ? bytesSent : bytesReceived) += bytes;
    (sent ? eventBytesSent : eventBytesReceived) += bytes;
  } else {
    (sent ? discardedSent : discardedReceived) += bytes;
  }
  if (takeLock) unlock();
}

namespace {

void addFlowBytes(FlowEntry& flow, uint64_t bytes, bool sent) {
  if ((flow.hidden.load() & 1) != 0) return;
  if (!shouldOpenFlowEvents(flow, true)) {
    flow.countBytes(bytes, sent, true);
    return;
  }
  const int64_t now = flowTick();
  flow.lock();
  if (shouldOpenFlowEvents(flow, false)) {
    if (diags::FlowEventRecord* r = createFlowEvent(flow, FlowEventOpen, now, nullptr)) {
      postFlowEvent(flow, r, "AddBytes");
    }
  }
  flow.countBytes(bytes, sent, false);
  flow.unlock();
  flushFlowEvents();
}

}  // namespace

void FlowEntry::addBytesSent(uint64_t bytes) { addFlowBytes(*this, bytes, true); }
void FlowEntry::addBytesReceived(uint64_t bytes) { addFlowBytes(*this, bytes, false); }

// --- events ------------------------------------------------------------------------

diags::FlowEventRecord* createFlowEvent(FlowEntry& flow, uint32_t kind, int64_t now, const char* blockHostName) {
  diags::Notifications* n = eventManager();
  const char* host = blockHostName ? blockHostName : flow.remoteName.hostName.empty() ? nullptr
                                                                                    : flow.remoteName.hostName.c_str();
  diags::FlowEventRecord* record =
      n ? n->createFlowEvent(host, policyGetPolicyName(flow.verdict.policyId), policyGetRuleName(flow.verdict.ruleId))
        : nullptr;
  uint64_t deltaSent = 0, deltaReceived = 0, interval = 0, duration = 0;
  if (kind == FlowEventOpen || kind == FlowEventBlock) {
    uint32_t clear = 0;
    (kind == FlowEventOpen ? flow.eventOpen : flow.blockReported).compare_exchange_strong(clear, 1);
    flow.openVerdict = flow.verdict;
    flow.openHostInfo = flow.remoteHostInfo;
    flow.openRouteVerdict = flow.routeVerdict;
    flow.openProxyType = flow.proxyType.load();
    flow.openEgressIfIndex = flow.egressIfIndex;
  } else {
    deltaSent = flow.eventBytesSent;
    deltaReceived = flow.eventBytesReceived;
    flow.eventTotalSent += deltaSent;
    flow.eventTotalReceived += deltaReceived;
    flow.eventBytesSent = flow.eventBytesReceived = 0;
    interval = static_cast<uint64_t>(now - flow.lastEventTick);
    duration = static_cast<uint64_t>(now - flow.startTick);
    if (kind == FlowEventClose) {
      uint32_t open = 1;
      flow.eventOpen.compare_exchange_strong(open, 0);
    }
  }
  flow.lastEventTick = now;
  if (record == nullptr) return nullptr;

  record->kind = kind;
  record->protocol = flow.key.protocol;
  record->pid = flow.pid;
  std::memcpy(record->appKey, flow.appKey, sizeof record->appKey);
  record->hostNameGiven = blockHostName != nullptr;
  record->bytesSent = deltaSent;
  record->bytesReceived = deltaReceived;
  record->intervalMs = interval;
  record->totalSent = flow.eventTotalSent;
  record->totalReceived = flow.eventTotalReceived;
  record->durationMs = duration;
  record->flowId = flow.flowId;
  record->spewId = flow.spewId;
  record->proxyType = flow.openProxyType;
  record->egressIfIndex = flow.openEgressIfIndex;
  record->reputation = flow.openHostInfo.risk;
  std::memcpy(record->categories, flow.openHostInfo.categories, sizeof record->categories);
  record->passive = flow.isPassive;
  record->quiet = flow.openVerdict.quiet & 1;
  record->tls = flow.isTls;
  record->icmpType = flow.icmpType;
  record->icmpCode = flow.icmpCode;
  record->remote = eventRemoteEndpoint(flow);
  record->connectorGroupIndex = flow.remoteName.attribute16;
  record->local = flow.key.local;
  record->verdictValue = flow.openVerdict.eventValue;
  return record;
}

void postFlowEvent(FlowEntry& flow, diags::FlowEventRecord* record, const char* caller) {
  if (record == nullptr) return;
  if (evtEnabled(199, kEvtLevelDebug)) {
    krv::evt::report(EV_FLOW_POST_EVENT, kEvtLevelDebug, caller ? caller : "", flowEventKindName(record->kind),
                     flow.flowId, proxyTypeName(record->proxyType), flowProtocolName(flow.key), &record->local,
                     &record->remote, record->pid, record->bytesSent, record->bytesReceived, record->passive,
                     record->quiet, record->reputation, record->egressIfIndex, remoteHostText(flow));
  }
  if (diags::Notifications* n = eventManager()) n->postEvent(record, 0);
}

namespace {

void postStatusOrClose(FlowEntry& flow, uint32_t kind) {
  if (flow.eventOpen.load() == 0) {
    flowStateTrace(flow, kind == FlowEventStatus ? "diagsPostStatus, diags NotOpen" : "diagsPostClose, diags NotOpen");
    return;
  }
  const int64_t now = flowTick();
  flow.updateApp();
  refreshRemoteHostInfo(flow);
  flow.lock();
  if (flow.eventOpen.load() != 0) {
    if (diags::FlowEventRecord* r = createFlowEvent(flow, kind, now, nullptr)) postFlowEvent(flow, r, "PostEvent");
  }
  flow.unlock();
  flushFlowEvents();
}

}  // namespace

void diagsPostStatus(FlowEntry& flow) { postStatusOrClose(flow, FlowEventStatus); }
void diagsPostClose(FlowEntry& flow) { postStatusOrClose(flow, FlowEventClose); }

void FlowEntry::resetEvents() {
  FlowLockGuard guard(*this);
  openProxyType = UndefinedProxy;
  openEgressIfIndex = 0;
  openVerdict = FlowVerdict{};
  openHostInfo = ReputationSnapshot{};
  openRouteVerdict = PolicyVerdict{};
  eventBytesSent = eventBytesReceived = eventTotalSent = eventTotalReceived = 0;
  uint32_t open = 1;
  eventOpen.compare_exchange_strong(open, 0);
  lastEventTick = startTick;
}

// --- traces ------------------------------------------------------------------------

void flowTrace(FlowEntry& flow, const char* caller, uint32_t level) {
  if (!evtEnabled(172, level)) return;
  std::u16string name;
  uint64_t owner = 0;
  uint32_t result = 0;
  {
    FlowLockGuard guard(flow);
    name = flow.appName;
    owner = flow.pid;
    result = flow.verdict.result;
  }
  krv::evt::report(EV_FLOW_TRACE, level, caller ? caller : "", flow.flowId, &flow.key.local, &flow.key.remote,
                   flowProtocolName(flow.key), owner, name.c_str(), proxyTypeName(flow.proxyType.load()),
                   policyResultName(result));
}

void flowStateTrace(FlowEntry& flow, const char* text) {
  if (!evtEnabled(199, kEvtLevelTrace)) return;
  krv::evt::report(EV_FLOW_STATE, kEvtLevelTrace, text ? text : "", flow.flowId, proxyTypeName(flow.proxyType.load()),
                   flowProtocolName(flow.key), &flow.key.local, &flow.key.remote);
}

void flowDebugPrint(FlowEntry& flow, const char* caller) {
  uint64_t owner = 0;
  {
    FlowLockGuard guard(flow);
    owner = flow.pid;
  }
  const tagSIL_NETADDRESS_GENERIC local = silNetFromSockAddress(&flow.key.local);
  const tagSIL_NETADDRESS_GENERIC remote = silNetFromSockAddress(&flow.key.remote);
  palDebugPrint("%s %s->%s, %s, processId %llu\n", caller ? caller : "", silNetToText(&local, 0).text,
                silNetToText(&remote, 0).text, flowProtocolName(flow.key), static_cast<unsigned long long>(owner));
}

uint64_t flowDurationSeconds(int64_t startTick, int64_t now) {
  const uint64_t ms = now > startTick ? static_cast<uint64_t>(now - startTick) : 0;
  uint64_t seconds = ms / 1000;
  const uint64_t rest = ms % 1000;
  if (rest > 500 || (rest == 500 && (seconds & 1) != 0)) ++seconds;
  return seconds;
}

void flowCloseTrace(FlowEntry& flow) {
  const uint8_t protocol = static_cast<uint8_t>(flow.key.protocol);
  if (protocol != kIpProtoTcp && protocol != kIpProtoUdp) return;
  if (protocol == kIpProtoUdp) {
    const uint16_t family = flow.key.local.m_address.ipv4.addr_family;
    if (isUnreportedUdpPort(endpointPort(flow.key.local), family) ||
        isUnreportedUdpPort(endpointPort(flow.key.remote), family) || isLocalScopeEndpoint(flow.key.local) ||
        isLocalScopeEndpoint(flow.key.remote)) {
      return;
    }
  }
  FlowVerdict verdict;
  std::u16string name;
  uint64_t owner = 0, sent = 0, received = 0, packetsSent = 0, packetsReceived = 0;
  uint32_t egress = 0;
  uint16_t stats[3];
  {
    FlowLockGuard guard(flow);
    verdict = flow.verdict;
    name = flow.appName;
    owner = flow.pid;
    sent = flow.bytesSent;
    received = flow.bytesReceived;
    packetsSent = flow.packetsSent;
    packetsReceived = flow.packetsReceived;
    egress = flow.egressIfIndex;
    std::memcpy(stats, flow.tcpStats, sizeof stats);
  }
  const bool blocking = verdict.result == POLICY_RESULT_BLOCKED || verdict.result == POLICY_RESULT_KILL;
  const uint32_t level = (verdict.quiet & 1) && blocking ? kEvtLevelTrace : kEvtLevelDebug;
  if (!evtEnabled(172, level)) return;
  uint16_t group = 0;
  if (failed(flow.connectorGroup(&group))) group = 0;
  const uint64_t seconds = flowDurationSeconds(flow.startTick, flowTick());
  const char* direction = flow.isPassive ? "Inbound" : "Outbound";
  const char* type = proxyTypeName(flow.proxyType.load());
  const uint32_t resultText = kPolicyResultTextBase + verdict.result;
  if (protocol == kIpProtoTcp) {
    krv::evt::report(EV_FLOW_CLOSE_TCP, level, flow.flowId, type, remoteHostText(flow), &flow.key.local,
                     &flow.key.remote, name.c_str(), egress, group, direction, owner, seconds, resultText, sent,
                     received, stats[0], stats[1], stats[2]);
  } else {
    krv::evt::report(EV_FLOW_CLOSE_UDP, level, flow.flowId, type, remoteHostText(flow), &flow.key.local,
                     &flow.key.remote, name.c_str(), egress, group, direction, owner, seconds, resultText, sent,
                     received, packetsSent, packetsReceived, stats[2]);
  }
}

}  // namespace vpn::proxy
