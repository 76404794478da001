#include "proxy/flow/flow_entry.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "net/packet/packet_parser.h"
#include "net/routes/adapter_table.h"
#include "services/session/session_services.h"
#include "services/diags/diags_notifications.h"
#include "proxy/flow/flow_table.h"
#include "proxy/flow/flow_trace_events.h"
#include "core/heap.h"
#include "core/time_functions.h"
#include "eventlog/event_call.h"
#include "base/packet/ip_protocol.h"

namespace vpn::proxy {

namespace {

std::atomic<uint32_t> g_flowIdCounter{0};
std::atomic<DatagramFlowEndSender> g_datagramFlowEndSender{nullptr};
thread_local uint32_t t_flowLocksHeld = 0;

uint32_t nextFlowId() {
  uint32_t id = g_flowIdCounter.fetch_add(1) + 1;
  while (id == 0) id = g_flowIdCounter.fetch_add(1) + 1;  // ids run 1 to 0xFFFFFFFF
  return id;
}

FlowRemoteName remoteNameFor(const FlowKey& key) {
  FlowRemoteName name;
  DnsSnoopResult record;
  dnsSnoopLookupAddress(&record, &key.remote);
  if (record.name != nullptr) {
    try {
      name.hostName = record.name;
    } catch (const std::bad_alloc&) {
      name.hostName.clear();
    }
    heapFree(record.name);
    std::memcpy(&name.address, &record.address, sizeof name.address);
    name.address.m_address.ipv4.pad = 0;
    name.attribute16 = record.connectorGroupIndex;
    name.attribute8 = record.passthrough;
  }
  return name;
}

// A new default context; empty without memory.
std::shared_ptr<FlowContext> newDefaultFlowContext() {
  try {
    return std::make_shared<DefaultFlowContext>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool isBlockingResult(uint32_t result) { return result == POLICY_RESULT_BLOCKED || result == POLICY_RESULT_KILL; }

// The owner of a flow as the application table knows it (2 when it does not).
uint64_t lookupFlowOwner(const SilSockAddress& remote, uint8_t protocol) {
  uint64_t owner = kUnknownProcessId;
  uint64_t second = kUnknownProcessId;
  if (failed(appTableFindFlowProcess(&remote, protocol, &owner, &second)) || owner == 0) return kUnknownProcessId;
  return owner;
}

// Registers the process in the inventory when it is missing; false when
// that failed.
bool registerFlowProcess(uint64_t pid) {
  if (appTableHasProcess(pid)) return true;
  char16_t* texts[4] = {};  // identifier, name, path, version
  uint32_t versionHigh = 0, versionLow = 0;
  if (failed(appTableGetProcessInfo(pid, &texts[0], &texts[1], &texts[2], &texts[3], &versionHigh, &versionLow))) {
    return false;
  }
  const Status added = appTableAddProcess(pid, texts[0], texts[2], texts[1], texts[3], versionLow, versionHigh, nullptr);
  for (char16_t* t : texts) heapFree(t);
  return succeeded(added) || added == kStatusAlreadyExists;
}

}  // namespace

// --- names and tables ---------------------------------------------------------------

const char* proxyTypeName(uint32_t type) {
  switch (type) {
    case RpcProxy: return "RpcProxy";
    case LocalProxy: return "LocalProxy";
    case UndefinedProxy: return "UndefinedProxy";
    case PassThroughProxy: return "PassThroughProxy";
    case DiscardProxy: return "DiscardProxy";
    default: return "UnknownProxy";
  }
}

const char* policyResultName(uint32_t result) {
  static const char* const kNames[] = {
      "POLICY_RESULT_UNDEFINED", "POLICY_RESULT_PASSTHRU", "POLICY_RESULT_BLOCKED",
      "POLICY_RESULT_ALLOW",     "POLICY_RESULT_KILL",     "POLICY_RESULT_ALLOW_N_PASSTHRU",
      "POLICY_RESULT_LOOPBACK",  "POLICY_RESULT_PASSTHRU_BY_ROUTE", "POLICY_RESULT_PENDING"};
  return result < 9 ? kNames[result] : "POLICY_RESULT_UNKNOWN";
}

const char* flowEventKindName(uint32_t kind) {
  static const char* const kNames[] = {"Open", "Status", "Close", "Block"};
  return kind < 4 ? kNames[kind] : "Unknown";
}

namespace {

struct FlowIdleRow {
  uint32_t above;
  uint32_t below;
  uint32_t idleMs;
  uint32_t purgeMs;
};

constexpr FlowIdleRow kFlowIdleRows[] = {
    {0, 500, 60000, 30000},
    {500, 1000, 30000, 15000},
    {1000, 2000, 10000, 3000},
    {2000, 2500, 5000, 1000},
    {2500, 4294967295u, 3000, 1000},
};

const FlowIdleRow* flowIdleRow(uint32_t count) {
  for (const FlowIdleRow& row : kFlowIdleRows) {
    if (row.above < count && count < row.below) return &row;
  }
  return nullptr;
}

// Proxy type by [class of the cached result][class of the new result].
constexpr ProxyType kTcpTransitions[4][4] = {
    {UndefinedProxy, RpcProxy, LocalProxy, DiscardProxy},
    {DiscardProxy, RpcProxy, DiscardProxy, DiscardProxy},
    {DiscardProxy, DiscardProxy, LocalProxy, DiscardProxy},
    {DiscardProxy, DiscardProxy, DiscardProxy, DiscardProxy},
};
constexpr ProxyType kOtherTransitions[4][4] = {
    {UndefinedProxy, RpcProxy, LocalProxy, DiscardProxy},
    {DiscardProxy, RpcProxy, LocalProxy, DiscardProxy},
    {DiscardProxy, RpcProxy, LocalProxy, DiscardProxy},
    {DiscardProxy, RpcProxy, LocalProxy, DiscardProxy},
};

}  // namespace

uint32_t flowIdleTimeoutMs(uint32_t flowCount) {
  const FlowIdleRow* row = flowIdleRow(flowCount);
  return row ? row->idleMs : 60000;
}

uint32_t purgeInterval(uint32_t flowCount) {
  const FlowIdleRow* row = flowIdleRow(flowCount);
  return row ? row->purgeMs : 30000;
}

int64_t flowTick() { return static_cast<int64_t>(rtMonotonicMs()); }

uint32_t resultClass(uint32_t result) {
  switch (result) {
    case POLICY_RESULT_UNDEFINED: return 0;
    case POLICY_RESULT_ALLOW:
    case POLICY_RESULT_ALLOW_N_PASSTHRU: return 1;
    case POLICY_RESULT_PASSTHRU: return 2;
    case POLICY_RESULT_BLOCKED:
    case POLICY_RESULT_KILL: return 3;
    default: return 4;
  }
}

ProxyType proxyTypeFor(uint8_t protocol, uint32_t cached, uint32_t next, ProxyType current, bool* kill) {
  *kill = false;
  if (next == cached) return current;
  const uint32_t to = resultClass(next);
  if (to == 4) return current;  // a transient result (PENDING and the like) changes nothing
  uint32_t from = resultClass(cached);
  if (from == 4) from = 0;      // after one the flow is decided as a new flow
  const bool tcp = protocol == kIpProtoTcp;
  const ProxyType type = tcp ? kTcpTransitions[from][to] : kOtherTransitions[from][to];
  *kill = tcp && type != current && type == DiscardProxy && (current == RpcProxy || current == LocalProxy);
  return type;
}

const char* flowProtocolName(const FlowKey& key) { return ipProtocolName(static_cast<uint8_t>(key.protocol)); }

void setDatagramFlowEndSender(DatagramFlowEndSender sender) { g_datagramFlowEndSender.store(sender); }

uint32_t flowLocksHeldByThisThread() { return t_flowLocksHeld; }

void flowIdCounterRestartAfter(uint32_t last) { g_flowIdCounter.store(last); }

// --- owner and application ---------------------------------------------------------

uint64_t ensureFlowAppInInventory(uint64_t pid, const SilSockAddress& local, const SilSockAddress& remote,
                                  uint8_t protocol) {
  (void)local;
  if (pid == kUnknownProcessId) pid = lookupFlowOwner(remote, protocol);
  registerFlowProcess(pid);
  return pid;
}

// --- the entry ---------------------------------------------------------------------

FlowEntry::FlowEntry(const FlowKey& k, uint64_t owner, uint8_t passive, uint64_t os, uint32_t id)
    : key(k),
      remoteName(remoteNameFor(k)),
      isPassive(passive),
      startTick(flowTick()),
      flowId(id != 0 ? id : nextFlowId()),
      osContext(os),
      context(std::make_shared<DefaultFlowContext>()),
      pid(owner),
      lastUsedTick(startTick),
      lastEventTick(startTick) {
  policyInitVerdict(&routeVerdict);
}

FlowEntry::~FlowEntry() {
  flowTrace(*this, "::~FlowEntry", kEvtLevelTrace);
  if (inTable.load() == 0) return;
  if (datagramsSent.load() != 0 && vpnGetConnectionState() == kVpnConnected) {
    uint16_t group = 0;
    if (succeeded(connectorGroup(&group))) {
      if (DatagramFlowEndSender send = g_datagramFlowEndSender.load()) send(flowId, group, key.local, key.remote);
    }
  }
  diagsPostClose(*this);
  flowCloseTrace(*this);
}

void FlowEntry::lock() {
  palLockAcquire(&lock_);
  ++t_flowLocksHeld;
}

void FlowEntry::unlock() {
  --t_flowLocksHeld;
  palLockRelease(&lock_);
}

Status FlowEntry::setApp(uint64_t owner) {
  if (owner == 0) return kStatusInvalidArg;
  AppProcessImage* image = appTableCopyProcessImage(owner);
  if (image == nullptr) return kStatusNotFound;
  image->name[std::size(image->name) - 1] = 0;
  uint8_t key[16];
  std::memcpy(key, image->key, sizeof key);
  const uint32_t versionWords[2] = {static_cast<uint32_t>(image->versionHigh), static_cast<uint32_t>(image->versionLow)};
  std::u16string name;
  try {
    char16_t units[std::size(image->name)];
    std::memcpy(units, image->name, sizeof units);
    name = units;
  } catch (const std::bad_alloc&) {
    heapFree(image);
    return kStatusNoMemory;
  }
  heapFree(image);
  FlowLockGuard guard(*this);
  // An owner known when the flow was made has its application recorded here
  // once; any other owner only replaces an unknown one.
  const bool unrecordedOwner = pid == owner && appName.empty();
  if (pid != 0 && pid != kUnknownProcessId && !unrecordedOwner) return kStatusInvalidState;
  pid = owner;
  std::memcpy(appKey, key, sizeof appKey);
  appAttributes[0] = versionWords[0];
  appAttributes[1] = versionWords[1];
  appName.swap(name);
  return kStatusSuccess;
}

bool FlowEntry::updateApp() {
  {
    FlowLockGuard guard(*this);
    if (pid != kUnknownProcessId) return false;
  }
  const uint64_t owner = lookupFlowOwner(key.remote, static_cast<uint8_t>(key.protocol));
  if (owner == kUnknownProcessId || !registerFlowProcess(owner) || failed(setApp(owner))) return false;
  if (evtEnabled(172, kEvtLevelDebug)) {
    std::u16string name;
    {
      FlowLockGuard guard(*this);
      name = appName;
    }
    krv::evt::report(EV_FLOW_APP_RESOLVED, kEvtLevelDebug, flowId, flowProtocolName(key), &key.local, &key.remote,
                     name.c_str(), owner);
  }
  return true;
}

std::shared_ptr<FlowContext> FlowEntry::getContext(ProxyType type) {
  FlowLockGuard guard(*this);
  return proxyType.load() == type ? context : nullptr;
}

bool FlowEntry::setContext(ProxyType type, const std::shared_ptr<FlowContext>& expected,
                           std::shared_ptr<FlowContext> replacement) {
  {
    FlowLockGuard guard(*this);
    if (closed.load() != 0 || proxyType.load() != type || context != expected) return false;
    context.swap(replacement);
  }
  if (replacement) replacement->close(*this);  // the replaced context, outside the lock
  return true;
}

std::shared_ptr<FlowContext> FlowEntry::getTcpContext() {
  FlowLockGuard guard(*this);
  return tcpContext;
}

bool FlowEntry::setTcpContext(std::shared_ptr<FlowContext> replacement) {
  {
    FlowLockGuard guard(*this);
    if (closed.load() != 0 || key.protocol != kIpProtoTcp) return false;
    tcpContext.swap(replacement);
  }
  if (!replacement) return false;
  replacement->close(*this);
  return true;
}

void FlowEntry::releaseContexts() {
  std::shared_ptr<FlowContext> tcp, proxy;
  {
    FlowLockGuard guard(*this);
    uint32_t open = 0;
    if (!closed.compare_exchange_strong(open, 1)) return;
    tcp = tcpContext;
    proxy = context;
  }
  if (tcp) tcp->close(*this);
  if (proxy) proxy->close(*this);
}

bool FlowEntry::isIdle() {
  std::shared_ptr<FlowContext> tcp, proxy;
  {
    FlowLockGuard guard(*this);
    tcp = tcpContext;
    proxy = context;
  }
  if (tcp && !tcp->isIdle(*this)) return false;
  return proxy ? proxy->isIdle(*this) : flowIsIdle(*this);
}

bool FlowEntry::markRemoved() {
  uint8_t unmarked = 0;
  return removeMark.compare_exchange_strong(unmarked, 1);
}

Status FlowEntry::connectorGroup(uint16_t* index) {
  uint8_t group[16];
  {
    FlowLockGuard guard(*this);
    std::memcpy(group, verdict.connectorGroup, sizeof group);
  }
  return getConnectorGroupIndex(group, index, false);
}

bool DefaultFlowContext::isIdle(FlowEntry& flow) { return flowIsIdle(flow); }

bool flowIsIdle(FlowEntry& flow) {
  const std::shared_ptr<FlowTable> table = flowTable();
  int64_t timeout = flowIdleTimeoutMs(table ? table->flowCount() : 0);
  const uint16_t port = endpointPort(flow.key.remote);
  if (flow.key.protocol == kIpProtoUdp && (port == 53 || port == 5353 || port == 5355) && timeout > 9999) {
    timeout = 10000;
  }
  int64_t lastUsed = 0;
  {
    FlowLockGuard guard(flow);
    lastUsed = flow.lastUsedTick;
  }
  return lastUsed < flowTick() - timeout;
}

// --- verdicts ----------------------------------------------------------------------

bool proxyTypeTransition(FlowEntry& flow, ProxyType& type, uint32_t next) {
  bool kill = false;
  type = proxyTypeFor(static_cast<uint8_t>(flow.key.protocol), flow.verdict.result, next, type, &kill);
  return kill;
}

void refreshRemoteHostInfo(FlowEntry& flow) {
  if (flow.remoteName.hostName.empty() || !reputationIsActive()) return;
  {
    FlowLockGuard guard(flow);
    if (flow.remoteHostInfo.risk != 0) return;
  }
  ReputationRecord record;
  if (reputationLookup(flow.remoteName.hostName.c_str(), &record, 0) != kStatusSuccess || record.risk == 0) return;
  ReputationSnapshot info{};
  reputationCopySnapshot(record, &info);
  FlowLockGuard guard(flow);
  flow.remoteHostInfo = info;
}

void updateFlowState(FlowEntry& flow, const FlowVerdict& next, const char* caller, const char* blockHostName) {
  uint32_t previousResult = 0;
  ProxyType previousType = UndefinedProxy;
  {
    FlowLockGuard guard(flow);
    previousResult = flow.verdict.result;
    previousType = static_cast<ProxyType>(flow.proxyType.load());
  }
  const char* suffix = "";
  uint32_t level = kEvtLevelTrace;
  if (flow.isClosed() || next.result == previousResult) {
    FlowLockGuard guard(flow);
    flow.verdict = next;
    suffix = ", NoChange";
  } else {
    const int64_t now = flowTick();
    flow.updateApp();
    refreshRemoteHostInfo(flow);
    std::shared_ptr<FlowContext> replaced;
    bool kill = false;
    bool posted = false;
    bool decided = false;
    flow.lock();
    previousResult = flow.verdict.result;
    previousType = static_cast<ProxyType>(flow.proxyType.load());
    if (!flow.isClosed() && next.result != previousResult) {
      decided = true;
      ProxyType type = previousType;
      kill = proxyTypeTransition(flow, type, next.result);
      if (type == previousType) {
        flowStateTrace(flow, "updateFlowState, ProxyTypeNotChanged");
      } else {
        if (flow.eventOpen.load() != 0) {
          if (diags::FlowEventRecord* r = createFlowEvent(flow, FlowEventClose, now, nullptr)) {
            postFlowEvent(flow, r, "PolicyChange");
          }
          posted = true;
        }
        if (isBlockingResult(next.result)) {
          diags::Notifications* n = diags::notifications();
          if ((next.quiet & 1) == 0 && (next.reportBlock & 1) != 0 && (next.modifiers & ~0x8u) == 0 && n &&
              n->collectBlockedFlows()) {
            flow.verdict = next;
            if (diags::FlowEventRecord* r = createFlowEvent(flow, FlowEventBlock, now, blockHostName)) {
              postFlowEvent(flow, r, "PolicyChange");
            }
            posted = true;
          }
        } else {
          flowStateTrace(flow, "updateFlowState, diags NotOpened");
        }
        if (!kill) {
          std::shared_ptr<FlowContext> fresh = newDefaultFlowContext();
          if (!fresh) {
            kill = true;
          } else if (!flow.isClosed() && flow.proxyType.load() == previousType) {
            replaced = std::move(flow.context);
            flow.context = std::move(fresh);
          }
        }
        flow.proxyType.store(type);
      }
    }
    flow.verdict = next;
    flow.unlock();
    if (replaced) replaced->close(flow);
    if (kill) {
      flow.releaseContexts();
      suffix = ", Kill";
    }
    if (posted) flushFlowEvents();
    if (decided) level = ((next.quiet & 1) && isBlockingResult(next.result)) ? kEvtLevelTrace : kEvtLevelDebug;
  }
  if (!evtEnabled(199, level)) return;
  uint64_t owner = 0;
  ProxyType type = UndefinedProxy;
  {
    FlowLockGuard guard(flow);
    owner = flow.pid;
    type = static_cast<ProxyType>(flow.proxyType.load());
  }
  krv::evt::report(EV_FLOW_UPDATE_STATE, level, caller ? caller : "<none>", flow.flowId, flowProtocolName(flow.key),
                   &flow.key.local, &flow.key.remote, owner, policyResultName(next.result), proxyTypeName(type),
                   policyResultName(previousResult), proxyTypeName(previousType),
                   flow.remoteName.hostName.empty() ? "<NoName>" : flow.remoteName.hostName.c_str(), suffix);
}

namespace {

bool isOnVirtualSide(const SilSockAddress& local) {
  const auto& a = local.m_address;
  if (a.ipv6.addr_family == kSilFamilyIpv6 && a.ipv6.addr[0] == 0xFF) return true;
  if (a.ipv4.addr_family == kSilFamilyIpv4) {
    const uint8_t* b = a.ipv4.addr_b;
    if ((b[0] & 0xF0) == 0xE0 || (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255)) return true;
  }
  return vpnIsVirtualAddress(&local);
}

}  // namespace

FlowVerdict refreshPolicyCache(FlowEntry& flow) {
  FlowVerdict next;
  std::u16string name;
  uint64_t owner = 0;
  {
    FlowLockGuard guard(flow);
    next = flow.verdict;
    name = flow.appName;
    owner = flow.pid;
  }
  next.provisional &= static_cast<uint8_t>(~1u);
  SilSockAddress local{};
  local.m_address.ipv4.addr_family = flow.key.local.m_address.ipv4.addr_family;
  const SilSockAddress& remote = flow.key.remote;
  const uint8_t protocol = static_cast<uint8_t>(flow.key.protocol);
  const uint32_t generation = isOnVirtualSide(flow.key.local) ? adapterTableGeneration() : 0;
  ReputationSnapshot hostInfo{};
  const char16_t* appName = name.empty() ? nullptr : name.c_str();
  policyGetFlowVerdict(flow.isPassive ? kPolicyQueryInboundFlow : kPolicyQueryOutboundFlow, appName, owner,
                       flow.flowId, 0, &local, &remote, protocol, generation, 0, flow.isPassive, 1, &next, &hostInfo,
                       0);
  PolicyVerdict route;
  policyInitVerdict(&route);
  policyFillFlowVerdict(flow.flowId, appName, owner, &local, &remote, protocol, flow.isPassive, 1, &route);
  {
    FlowLockGuard guard(flow);
    flow.routeVerdict = route;
    if (hostInfo.risk != 0) flow.remoteHostInfo = hostInfo;
  }
  updateFlowState(flow, next, "refreshPolicyCache", nullptr);
  return next;
}

FlowVerdict flowRefreshPolicy(FlowEntry& flow) {
  const bool ownerChanged = flow.updateApp();
  FlowVerdict verdict;
  {
    FlowLockGuard guard(flow);
    verdict = flow.verdict;
  }
  if (verdict.result != POLICY_RESULT_UNDEFINED && (verdict.provisional & 1) == 0 && !ownerChanged) return verdict;
  const bool udp = flow.key.protocol == kIpProtoUdp;
  if (!(udp && endpointPort(flow.key.remote) == 53)) verdict = refreshPolicyCache(flow);
  if (udp) {
    std::u16string name;
    uint64_t owner = 0;
    bool rpc = false;
    {
      FlowLockGuard guard(flow);
      rpc = flow.proxyType.load() == RpcProxy;
      name = flow.appName;
      owner = flow.pid;
    }
    if (rpc) {
      // The flow's application id is its process id.
      portPolicyBindUdpFlow(static_cast<uint32_t>(owner), name.empty() ? nullptr : name.c_str(), owner,
                            &flow.key.local, &flow.key.local, &flow.key.remote, verdict.result, 1);
    }
  }
  return verdict;
}

}  // namespace vpn::proxy
