#include "proxy/flow/flow_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "net/packet/packet_parser.h"
#include "proxy/flow/flow_trace_events.h"
#include "proxy/flow/fragment_key_map.h"
#include "core/timer.h"
#include "core/worker_pools.h"
#include "core/worker_pool_work.h"
#include "eventlog/event_call.h"
#include "base/packet/ip_protocol.h"

namespace vpn::proxy {

// The purge of the flow table as a work item of the pool "toss-general".
class PurgeFlowTableWork final : public TossWork {
 public:
  PurgeFlowTableWork(std::weak_ptr<ProxyFlowTableImpl> table, uint8_t reschedule)
      : table_(std::move(table)), reschedule(reschedule) {}
  bool run() override {
    if (std::shared_ptr<ProxyFlowTableImpl> table = table_.lock()) table->runPurge(reschedule != 0);
    return true;
  }

 private:
  std::weak_ptr<ProxyFlowTableImpl> table_;

 public:
  const uint8_t reschedule;
};

namespace {

// The process-wide table, and the purge timer of the running one. The timer
// reaches the table only through `target` under `lock`, so once stop() has
// cleared it no timer callback touches the table.
struct FlowTableGlobals {
  RtLock lock;
  std::shared_ptr<FlowTable> table;
  TimerHandle timer = 0;
  std::weak_ptr<ProxyFlowTableImpl> target;
  const ProxyFlowTableImpl* owner = nullptr;
};

FlowTableGlobals& flowTableGlobals() {
  static FlowTableGlobals g;
  return g;
}

uint32_t purgeTimerFired(void*, void*, uint64_t) {
  FlowTableGlobals& g = flowTableGlobals();
  std::shared_ptr<ProxyFlowTableImpl> table;
  {
    RtLockGuard guard(g.lock);
    table = g.target.lock();
  }
  if (table && table->isRunning()) {
    auto* work = new (std::nothrow) PurgeFlowTableWork(table, 1);
    if (work != nullptr) {
      // One work-item id, so purges run one after another on one worker.
      tossInitItem(&work->item, tossWorkDispatch, work, table->purgeItemId());
      if (failed(tossPostItem(&work->item, 0))) delete work;  // purging stops until the next start
    }
  }
  return 0;  // the purge work re-arms the timer
}

bool isDnsFlowKey(const FlowKey& key) { return key.protocol == kIpProtoUdp && endpointPort(key.remote) == 53; }

void copyText(char* out, size_t size, const char* text) {
  const size_t n = text ? std::min(std::strlen(text), size - 1) : 0;
  if (n) std::memcpy(out, text, n);
  out[n] = '\0';
}

bool sameRemoteEndpoint(const SilSockAddress& a, const SilSockAddress& b) {
  const auto& x = a.m_address;
  const auto& y = b.m_address;
  if (x.ipv4.addr_family != y.ipv4.addr_family || x.ipv4.port != y.ipv4.port) return false;
  if (x.ipv4.addr_family == kSilFamilyIpv4) return std::memcmp(x.ipv4.addr_b, y.ipv4.addr_b, 4) == 0;
  if (x.ipv6.addr_family != kSilFamilyIpv6 || std::memcmp(x.ipv6.addr, y.ipv6.addr, 16) != 0) return false;
  return x.ipv6.scope_id == 0 || y.ipv6.scope_id == 0 || x.ipv6.scope_id == y.ipv6.scope_id;
}

}  // namespace

// --- the process-wide table --------------------------------------------------------

std::shared_ptr<FlowTable> flowTable() {
  FlowTableGlobals& g = flowTableGlobals();
  RtLockGuard guard(g.lock);
  return g.table;
}

Status flowTableCreate() {
  std::shared_ptr<FlowTable> made;
  try {
    made = std::make_shared<ProxyFlowTableImpl>();
  } catch (const std::bad_alloc&) {
    return kStatusNoMemory;
  }
  FlowTableGlobals& g = flowTableGlobals();
  RtLockGuard guard(g.lock);
  if (g.table) return kStatusAlreadyExists;
  g.table = std::move(made);
  return kStatusSuccess;
}

void flowTableDestroy() {
  std::shared_ptr<FlowTable> table;
  {
    FlowTableGlobals& g = flowTableGlobals();
    RtLockGuard guard(g.lock);
    table.swap(g.table);
  }
  if (table) table->stop();
}

// --- construction, start and stop -----------------------------------------------

ProxyFlowTableImpl::ProxyFlowTableImpl()
    : tcpFlows_(Traits{this}),
      otherFlows_(Traits{this}),
      lastPurgeTick_(flowTick()),
      purgeItemId_(tossNewItemId(kTossPoolGeneral)) {}

ProxyFlowTableImpl::~ProxyFlowTableImpl() {
  stop();
  otherFlows_.clear();
  tcpFlows_.clear();
}

Status ProxyFlowTableImpl::start() {
  FlowTableGlobals& g = flowTableGlobals();
  RtLockGuard guard(g.lock);
  tmrCancel(&g.timer, purgeTimerFired, nullptr);
  tmrInitHandle(&g.timer);
  g.target = weak_from_this();
  g.owner = this;
  const Status s = tmrSchedule(&g.timer, purgeTimerFired, nullptr, nullptr, kFlowPurgeTimerMs, kTimerReschedule);
  running_.store(succeeded(s) ? 1 : 0);
  if (failed(s)) {
    g.target.reset();
    g.owner = nullptr;
  }
  return s;
}

void ProxyFlowTableImpl::stop() {
  running_.store(0);
  {
    FlowTableGlobals& g = flowTableGlobals();
    RtLockGuard guard(g.lock);
    if (g.owner == this) {
      g.target.reset();
      g.owner = nullptr;
      tmrCancel(&g.timer, purgeTimerFired, nullptr);
    }
  }
  closeAllFlows();
}

uint32_t ProxyFlowTableImpl::purgeItemId() const { return purgeItemId_; }

bool ProxyFlowTableImpl::postPurge() {
  auto* work = new (std::nothrow) PurgeFlowTableWork(weak_from_this(), 0);
  if (work == nullptr) return false;
  tossInitItem(&work->item, tossWorkDispatch, work, purgeItemId_);
  if (succeeded(tossPostItem(&work->item, 0))) return true;
  delete work;
  return false;
}

void ProxyFlowTableImpl::runPurge(bool reschedule) {
  const uint32_t interval = purgeInterval(flowCount());
  const int64_t now = flowTick();
  if (now > lastPurgeTick_.load() + interval) {
    purgeIdleFlows();
    lastPurgeTick_.store(now);
  }
  if (!reschedule) return;
  FlowTableGlobals& g = flowTableGlobals();
  RtLockGuard guard(g.lock);
  if (g.owner == this && isRunning()) {
    tmrSchedule(&g.timer, purgeTimerFired, nullptr, nullptr, std::min(interval, kFlowPurgeTimerMs), kTimerReschedule);
  }
}

// --- adding, finding and removing ------------------------------------------------

uint32_t ProxyFlowTableImpl::flowCount() { return tcpFlows_.count() + otherFlows_.count(); }

uint32_t ProxyFlowTableImpl::datagramFlowCount() {
  const uint64_t others = otherFlows_.count();
  const uint64_t dns = dnsFlows_.load();
  return others > dns ? static_cast<uint32_t>(others - dns) : 0;
}

void ProxyFlowTableImpl::enableAdmission(uint32_t admissionClass) {
  (admissionClass == kAdmissionTcpAndDns ? acceptTcpAndDns_ : acceptOther_).store(1);
}

void ProxyFlowTableImpl::disableAdmission(uint32_t admissionClass) {
  (admissionClass == kAdmissionTcpAndDns ? acceptTcpAndDns_ : acceptOther_).store(0);
}

std::shared_ptr<FlowEntry> ProxyFlowTableImpl::addFlow(const FlowKey& key, uint64_t pid, uint64_t osContext,
                                                       uint8_t isPassive, uint32_t flowId) {
  const uint8_t protocol = static_cast<uint8_t>(key.protocol);
  pid = ensureFlowAppInInventory(pid, key.local, key.remote, protocol);

  const bool dns = isDnsFlowKey(key);
  const bool tcpOrDns = key.protocol == kIpProtoTcp || dns;
  const uint32_t admission = tcpOrDns ? kAdmissionTcpAndDns : kAdmissionOther;
  const uint32_t limit = tcpOrDns ? kTcpAndDnsFlowLimit : kOtherFlowLimit;
  uint32_t count = tcpOrDns ? flowCount() : datagramFlowCount();
  uint32_t accepting = 1;
  if ((tcpOrDns ? acceptTcpAndDns_ : acceptOther_).compare_exchange_strong(accepting, 1)) {
    if (count >= limit) {
      bool room = false;
      if (tcpOrDns) {
        krv::evt::report(EV_FLOW_TABLE_FULL_PURGE, kEvtLevelWarning, count);
        purgeBlockedFlows();
        count = flowCount();
        krv::evt::report(EV_FLOW_TABLE_PURGED_BLOCKED, kEvtLevelWarning, count);
        room = count < limit;
      }
      if (!room) {
        disableAdmission(admission);
        if (isRunning()) postPurge();
        if (tcpOrDns) {
          krv::evt::report(EV_FLOW_TABLE_TCP_REFUSED, kEvtLevelWarning, count, limit);
        } else {
          krv::evt::report(EV_FLOW_TABLE_OTHER_REFUSED, kEvtLevelWarning, count, limit);
        }
        return nullptr;
      }
    }
  } else {
    if (count >= limit) return nullptr;
    enableAdmission(admission);
    if (tcpOrDns) {
      krv::evt::report(EV_FLOW_TABLE_TCP_ACCEPTED, kEvtLevelWarning, count, limit);
    } else {
      krv::evt::report(EV_FLOW_TABLE_OTHER_ACCEPTED, kEvtLevelWarning, count, limit);
    }
  }

  std::shared_ptr<FlowEntry> flow;
  try {
    flow = std::make_shared<FlowEntry>(key, pid, isPassive, osContext, flowId);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // A known owner's application is recorded with the flow.
  if (pid != 0 && pid != kUnknownProcessId) flow->setApp(pid);
  // Counted and marked before it is visible, so that a removal racing the
  // insertion finds both set.
  flow->inTable.store(1);
  if (dns) dnsFlows_.fetch_add(1);
  const Status s = tableFor(key.protocol).insert(normalisedFlowKey(key), flow);
  if (failed(s)) {
    flow->inTable.store(0);  // never in the table: its end reports nothing
    if (dns) dnsFlows_.fetch_sub(1);
    if (s == kStatusAlreadyExists) return findFlow(key);
    flowTrace(*flow, "_TableAddError", kEvtLevelTrace);
    return nullptr;
  }
  flowTrace(*flow, "_TableAdd", kEvtLevelTrace);
  return flow;
}

std::shared_ptr<FlowEntry> ProxyFlowTableImpl::findFlow(const FlowKey& key) {
  const FlowKey normal = normalisedFlowKey(key);
  Table& table = tableFor(key.protocol);
  Table::Entry* entry = table.find(normal);
  if (entry == nullptr) return nullptr;
  std::shared_ptr<FlowEntry> flow = entry->value;
  table.releaseEntry(entry);
  return flow;
}

std::shared_ptr<FlowEntry> ProxyFlowTableImpl::findFlowByAddresses(const SilSockAddress& a, const SilSockAddress& b,
                                                                   uint32_t protocol, uint32_t direction) {
  FlowKey key{};
  key.local = direction == 1 ? a : b;
  key.remote = direction == 1 ? b : a;
  key.protocol = protocol;
  return findFlow(key);
}

std::shared_ptr<FlowEntry> ProxyFlowTableImpl::findFlowByPacket(const PacketInfo& packet, uint32_t direction) {
  return findFlow(flowKeyFromHeaders(packet, direction == 1));
}

std::shared_ptr<FlowEntry> ProxyFlowTableImpl::findFlowByRemoteAddress(const SilSockAddress& remote,
                                                                       uint8_t protocol) {
  std::shared_ptr<FlowEntry> found;
  tableFor(protocol).forEach([&](Table::Entry& e) {
    if (!sameRemoteEndpoint(e.value->key.remote, remote)) return true;
    found = e.value;
    return false;
  });
  return found;
}

std::shared_ptr<FlowEntry> ProxyFlowTableImpl::lookupFlow(const FlowKey& key, const char* caller) {
  std::shared_ptr<FlowEntry> flow = findFlow(key);
  if (flow && caller) flowTrace(*flow, caller, kEvtLevelTrace);
  return flow;
}

bool ProxyFlowTableImpl::removeFlowByKey(const FlowKey& key, const char* caller) {
  const std::shared_ptr<FlowEntry> flow = findFlow(key);
  return flow && removeFlow(flow, caller);
}

bool ProxyFlowTableImpl::removeFlow(const std::shared_ptr<FlowEntry>& flow, const char* caller) {
  if (!flow) return false;
  FlowEntry* const wanted = flow.get();
  const bool removed = tableFor(flow->key.protocol)
                           .removeIf(normalisedFlowKey(flow->key), [&](Table::Entry& e) { return e.value.get() == wanted; });
  if (caller) {
    flowTrace(*flow, caller, kEvtLevelTrace);
    if (!removed) flowDebugPrint(*flow, caller);
  }
  return removed;
}

void ProxyFlowTableImpl::flowLeftTable(const FlowKey& key, FlowEntry& flow) {
  if (isDnsFlowKey(key)) dnsFlows_.fetch_sub(1);
  flowTrace(flow, "_TableRemove", kEvtLevelTrace);
  fragmentKeyToFlowKeyTable().removeFlowKey(key);
  flow.releaseContexts();
  if (key.protocol == kIpProtoTcp) {
    uint32_t policy = 0;
    {
      FlowLockGuard guard(flow);
      policy = flow.datagramPolicyId;
    }
    if (policy != 0) {
      rpcqzCancelDatagramPolicy(policy);
      krv::evt::report(EV_FLOW_CANCEL_DATAGRAM_POLICY, kEvtLevelDebug, policy, &flow.key.local, &flow.key.remote);
    }
  } else if (key.protocol == kIpProtoUdp) {
    portPolicyReleasePort(&flow.key.local);
  }
}

// --- whole-table operations ------------------------------------------------------

template <class Pick>
void ProxyFlowTableImpl::endFlows(bool tcpOnly, Pick&& pick) {
  auto end = [&](Table::Entry& e) {
    const std::shared_ptr<FlowEntry>& flow = e.value;
    if (pick(*flow)) {
      flow->releaseContexts();
      if (flow->markRemoved()) removeFlow(flow, nullptr);
    }
    return true;
  };
  tcpFlows_.forEach(end);
  if (!tcpOnly) otherFlows_.forEach(end);
}

void ProxyFlowTableImpl::purgeIdleFlows() {
  endFlows(false, [](FlowEntry& f) { return f.isIdle(); });
}

void ProxyFlowTableImpl::purgeBlockedFlows() {
  endFlows(true, [](FlowEntry& f) { return f.isBlockReported(); });
}

void ProxyFlowTableImpl::closeFlowsOfType(ProxyType type) {
  endFlows(false, [type](FlowEntry& f) {
    FlowLockGuard guard(f);
    return f.proxyType.load() == type;
  });
}

void ProxyFlowTableImpl::closeAllFlows() {
  for (ProxyType type : {RpcProxy, LocalProxy, UndefinedProxy, PassThroughProxy, DiscardProxy}) closeFlowsOfType(type);
}

void ProxyFlowTableImpl::refreshPolicies() {
  auto refresh = [](Table::Entry& e) {
    FlowEntry& flow = *e.value;
    if (isDnsFlowKey(e.key)) return true;
    uint32_t result = 0;
    uint16_t rule = 0;
    {
      FlowLockGuard guard(flow);
      result = flow.verdict.result;
      rule = flow.verdict.ruleId;
    }
    const FlowVerdict next = refreshPolicyCache(flow);
    if ((next.provisional & 1) && (next.result != result || next.ruleId != rule)) {
      krv::evt::report(EV_FLOW_POLICY_SYNCHRONIZE, kEvtLevelDebug, flow.flowId, flowProtocolName(flow.key),
                       &flow.key.local, &flow.key.remote, kPolicyResultTextBase + result,
                       kPolicyResultTextBase + next.result);
      flowRefreshPolicy(flow);
    }
    return true;
  };
  tcpFlows_.forEach(refresh);
  otherFlows_.forEach(refresh);
}

void ProxyFlowTableImpl::postDiagnosticsStatus(int64_t ageMs) {
  if (ageMs < 1) {
    auto reset = [](Table::Entry& e) {
      e.value->resetEvents();
      return true;
    };
    tcpFlows_.forEach(reset);
    otherFlows_.forEach(reset);
    return;
  }
  const int64_t since = flowTick() - ageMs;
  auto post = [since](Table::Entry& e) {
    FlowEntry& flow = *e.value;
    int64_t lastUsed = 0, lastEvent = 0;
    {
      FlowLockGuard guard(flow);
      lastUsed = flow.lastUsedTick;
      lastEvent = flow.lastEventTick;
    }
    if (lastUsed > since && lastEvent < since) diagsPostStatus(flow);
    return true;
  };
  tcpFlows_.forEach(post);
  otherFlows_.forEach(post);
}

void ProxyFlowTableImpl::resetDiagnostics() { postDiagnosticsStatus(0); }

// --- enumeration -------------------------------------------------------------------

Status ProxyFlowTableImpl::enumerateFlows(void* buffer, uint64_t size, uint64_t* used, FlowCursor* cursor) {
  if (used == nullptr) return kStatusInvalidArg;
  *used = 0;
  if (buffer == nullptr || size == 0) {
    *used = uint64_t{std::min(flowCount(), kFlowEnumerationHintRecords)} * sizeof(FlowSnapshot);
    return kStatusMoreData;
  }
  if (cursor == nullptr || cursor->bucket > kFlowTableBuckets || cursor->table > 1) return kStatusInvalidArg;
  const uint64_t capacity = size / sizeof(FlowSnapshot);
  if (cursor->table == 0 && tcpFlows_.count() == 0) *cursor = FlowCursor{0, 1};
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t written = 0;
  Table& table = cursor->table == 0 ? tcpFlows_ : otherFlows_;
  for (; cursor->bucket < kFlowTableBuckets; ++cursor->bucket) {
    if (table.bucketEntryCount(cursor->bucket) == 0) continue;
    const uint64_t bucketStart = written;
    bool fits = true;
    table.forEachInBucket(cursor->bucket, [&](Table::Entry& e) {
      FlowEntry& flow = *e.value;
      if (flow.hidden.load() & 1) return true;
      if (written == capacity) {
        fits = false;
        return false;
      }
      FlowSnapshot snapshot;
      flow.fillSnapshot(snapshot);
      std::memcpy(out + written * sizeof snapshot, &snapshot, sizeof snapshot);  // the buffer may be unaligned
      ++written;
      return true;
    });
    if (!fits) {
      *used = bucketStart * sizeof(FlowSnapshot);
      return kStatusTooLong;
    }
    *used = written * sizeof(FlowSnapshot);
  }
  if (cursor->table == 0 && otherFlows_.count() != 0) {
    *cursor = FlowCursor{0, 1};
    return kStatusSuccess;
  }
  cursor->bucket = kFlowTableBuckets;
  return kStatusEndOfData;
}

void FlowEntry::fillSnapshot(FlowSnapshot& s) {
  std::memset(&s, 0, sizeof s);
  std::shared_ptr<FlowContext> tcp, proxy;
  uint32_t type = 0;
  {
    FlowLockGuard guard(*this);
    tcp = tcpContext;
    proxy = context;
    type = proxyType.load();
    s.s_spewId = spewId;
    s.s_pid = pid;
    s.s_lastUsedTick = static_cast<uint64_t>(lastUsedTick);
    s.s_bytesSent = bytesSent;
    s.s_bytesReceived = bytesReceived;
    s.s_isTls = isTls;
    s.s_policyResult = verdict.result;
  }
  s.s_flowId = flowId;
  s.s_startTick = static_cast<uint64_t>(startTick);
  s.protocol = static_cast<uint8_t>(key.protocol);
  copyText(s.s_protocol, sizeof s.s_protocol, ipProtocolName(s.protocol));
  s.s_localAddress = key.local;
  s.s_remoteAddress = key.remote;
  copyText(s.s_remoteHostName, sizeof s.s_remoteHostName, remoteName.hostName.c_str());
  s.s_isPassive = isPassive;
  s.s_proxyType = type;
  s.s_osContext = osContext;
  bool datagramPolicy = key.protocol != kIpProtoTcp;
  if (!datagramPolicy) {
    FlowLockGuard guard(*this);
    datagramPolicy = datagramPolicyPresent != 0;
  }
  if (datagramPolicy && type == RpcProxy) {
    datagramPolicyDescribe(key.local, key.remote, static_cast<uint8_t>(key.protocol), &s.s_datagram);
    s.datagramPartFilled = 1;
  }
  if (tcp) {
    tcp->fillSnapshot(*this, s);
    s.datagramPartFilled = 0;
  }
  if (proxy) proxy->fillSnapshot(*this, s);
}

}  // namespace vpn::proxy
