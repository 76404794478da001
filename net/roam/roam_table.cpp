#include "net/roam/roam_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "services/hvx/hvx_services.h"
#include "services/extension/wifi_monitor_control.h"
#include "net/roam/roam_events.h"
#include "net/roam/roam_ranking.h"
#include "net/routes/adapter_table.h"
#include "net/routes/sized_copy.h"
#include "services/policy/policy_services.h"
#include "services/session/session_services.h"
#include "services/diags/diags_notifications.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/platform_core.h"
#include "core/timer.h"
#include "shared/hex_text.h"
#include "shared/wifi_info.h"
#include "base/text/secure_string.h"

struct RoamChangeCallback {
  RoamChangeCallback* next;
  RoamChangeCallbackFunction callback;
  void* context;
  uint32_t references;  // the registration's and each delivery's
  uint8_t unregistered;
};
static_assert(sizeof(RoamChangeCallback) == 32);

namespace {

using namespace krv::roam;
using Net = tagSIL_NETADDRESS_GENERIC;

constexpr uint32_t kRefreshRequestSize = 192;
constexpr uint32_t kPolicyTriggerInterfaces = 8;
constexpr uint32_t kSpeedShift = 20;  // Mbit/s to the link-speed unit
constexpr uint32_t kNoAdapterFlags = ADAPTER_FLAG_VNIC | ADAPTER_FLAG_LOOPBACK | ADAPTER_FLAG_UTUN;

constexpr char kReasonRankChange[] = "rank change";
constexpr char kReasonSubnetDnsChange[] = "subnet / dns change";
constexpr char kReasonForceFlag[] = "force flag";

struct RoamState {
  // The current table (utility heap) under the table lock; a table is
  // installed only while the table is open (from roamStart to roamStop), so
  // that a refresh still running at the stop leaves none behind.
  RtLock tableLock;
  RoamTableBlock* table = nullptr;
  bool tableOpen = false;

  // The snapshot and the Wi-Fi poll.
  std::mutex snapshotMu;
  std::vector<RoamInterface> snapshot;
  TimerHandle pollHandle = 0;
  bool pollArmed = false;

  // Ranking options and the pending overrides (utility heap).
  std::mutex optionsMu;
  bool prioritizeDefaultGateways = true;  // the values of roamInitOptions
  uint32_t addressTypePreference = UINT32_MAX;
  HvxStateOverrideList* overrides = nullptr;

  std::mutex startMu;
  bool started = false;

  std::atomic<uint32_t> force{0};

  RtLock callbackLock;
  RoamChangeCallback* callbacks = nullptr;
};

RoamState& state() {
  static RoamState s;
  return s;
}

// --- blocks and lists ---------------------------------------------------------------

RoamTableBlock* allocateBlock(uint32_t count) {
  auto* block = static_cast<RoamTableBlock*>(heapAlloc(utilityHeap(), roamTableSize(count), 0));
  if (block) block->count = count;
  return block;
}

RoamTableBlock* blockFromRecords(const std::vector<RoamInterface>& records) {
  RoamTableBlock* block = allocateBlock(static_cast<uint32_t>(records.size()));
  if (block && !records.empty()) std::memcpy(block->records, records.data(), records.size() * sizeof(RoamInterface));
  return block;
}

void freeBlock(RoamTableBlock* block) {
  if (block) heapFree(block);
}

HvxStateOverrideList* roamCopyOverrideList(const HvxStateOverrideList* list) {
  if (!list) return nullptr;
  const uint64_t size = hvxStateOverrideListSize(list->count);
  auto* copy = static_cast<HvxStateOverrideList*>(heapAlloc(utilityHeap(), size, kHeapNoZero));
  if (copy) std::memcpy(copy, list, size);
  return copy;
}

HvxStateOverrideList* pendingOverrides() {
  RoamState& s = state();
  std::lock_guard<std::mutex> g(s.optionsMu);
  return roamCopyOverrideList(s.overrides);
}

void freeOverrides(HvxStateOverrideList* list) {
  if (list) heapFree(list);
}

// --- policy ----------------------------------------------------------------------------

bool ruleHasAction(const PolicyBlob* policy, const PolicyRule& rule, uint32_t code, bool anyKind, uint32_t kind) {
  for (const PolicyAction& a : policyArray<PolicyAction>(policy, rule.actions)) {
    if (a.code == code && (anyKind || a.kind == kind)) return true;
  }
  return false;
}

// Calls visit(policy, rule) for the rules of every loaded policy, level by
// level in ascending priority number from 0, until visit returns false. A
// walk that stops early releases the policy it holds.
template <typename Visit>
void visitRulesByLevel(Visit visit) {
  uint64_t level = 0;
  bool stopped = false;
  while (!stopped) {
    uint64_t nextLevel = UINT64_MAX;
    PolicyBlob* cursor = nullptr;
    while (const PolicyBlob* policy = policyNextLoaded(&cursor)) {
      for (const PolicyRule& rule : policyArray<PolicyRule>(policy, policy->rules)) {
        if (rule.priority == level) {
          if (!visit(policy, rule)) {
            stopped = true;
            break;
          }
        } else if (rule.priority > level) {
          nextLevel = std::min<uint64_t>(nextLevel, rule.priority);
        }
      }
      if (stopped) {
        policyRelease(cursor, false);
        break;
      }
    }
    if (nextLevel == UINT64_MAX) break;
    level = nextLevel;
  }
}

void roamApplyPolicyToInterfaces(RoamTableBlock* block) {
  for (uint32_t i = 0; i < block->count; ++i) {
    RoamInterface& r = block->records[i];
    r.interfaceSelectionBias = kRoamDefaultBias;
    r.localNetworking = 0;
    TriggerContext context;
    policyBuildTriggerContext(&context, false);
    context.interfaces = block;
    context.currentInterface = i;

    // Every matching bias action (ifacebias, a u32 preference) applies;
    // higher levels override lower ones.
    visitRulesByLevel([&](const PolicyBlob* policy, const PolicyRule& rule) {
      if (!ruleHasAction(policy, rule, kPolicyActionInterfaceBias, false, kPolicyParamEnum)) return true;
      if (!policyEvaluateRuleOnRpcThread(policy, &rule, &context, false, nullptr, nullptr, nullptr)) return true;
      for (const PolicyAction& a : policyArray<PolicyAction>(policy, rule.actions)) {
        if (a.code == kPolicyActionInterfaceBias && a.kind == kPolicyParamEnum) {
          r.interfaceSelectionBias = policyActionU32(a);
        }
      }
      return true;
    });

    // The first matching local-networking action (lclprint, a boolean)
    // decides; never for the VNIC.
    if (r.isVnic) continue;
    visitRulesByLevel([&](const PolicyBlob* policy, const PolicyRule& rule) {
      if (!ruleHasAction(policy, rule, kPolicyActionLocalPrint, true, 0)) return true;
      if (!policyEvaluateRuleOnRpcThread(policy, &rule, &context, false, nullptr, nullptr, nullptr)) return true;
      for (const PolicyAction& a : policyArray<PolicyAction>(policy, rule.actions)) {
        if (a.code == kPolicyActionLocalPrint) {
          r.localNetworking = policyActionU32(a) != 0 ? 1 : 0;
          break;
        }
      }
      return false;
    });
  }
}

// --- refresh ------------------------------------------------------------------------------

std::vector<RoamInterface> roamBuildInterfaces(const std::vector<RoamInterface>& snapshot) {
  const std::vector<AdapterRecord> adapters = adapterEnumerate();
  std::vector<RoamInterface> records(adapters.size());
  for (size_t i = 0; i < adapters.size(); ++i) {
    RoamInterface& r = records[i];
    std::memset(&r, 0, sizeof r);
    roamInitInterfaceDefaults(&r);
    std::memcpy(&r.adapter, &adapters[i], sizeof r.adapter);
    r.reportedRxSpeed = r.adapter.linkSpeedRx;
    r.isVnic = (r.adapter.flags & ADAPTER_FLAG_VNIC) ? 1 : 0;
    r.linkState = r.adapter.linkConnected ? kRoamLinkUp : kRoamLinkDown;
    roamUpdateWifiDetails(&r);
    for (const RoamInterface& old : snapshot) {
      if (old.adapter.ifIndex != r.adapter.ifIndex) continue;
      r.hide = old.hide;
      r.rank = old.rank;
      r.hvxState = old.hvxState;
      r.wifiAdapter = old.wifiAdapter;
    }
  }
  return records;
}

void roamCarryOverRanks(RoamTableBlock* block) {
  RoamState& s = state();
  RtLockGuard guard(s.tableLock);
  if (!s.table) return;
  for (uint32_t i = 0; i < block->count; ++i) {
    RoamInterface& n = block->records[i];
    for (uint32_t j = 0; j < s.table->count; ++j) {
      if (s.table->records[j].adapter.ifIndex == n.adapter.ifIndex) {
        n.rank = s.table->records[j].rank;
        break;
      }
    }
  }
}

bool ignorableAddress(const Net& a) {
  if (silFamily(a) == kSilFamilyIpv4) {
    const uint8_t* b = a.ipv4.address.addr_b;
    return (b[0] == 169 && b[1] == 254) || (b[0] == 224 && b[1] == 0 && b[2] == 0);
  }
  if (silFamily(a) == kSilFamilyIpv6) {
    const uint8_t* b = a.ipv6.address.addr;
    return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && b[1] == 0x02);
  }
  return false;
}

// Whether a record of the new block changed its subnets or DNS servers
// against the current table. Under the table lock.
bool subnetOrDnsChangedLocked(const RoamTableBlock* current, const RoamTableBlock* block) {
  for (uint32_t i = 0; i < block->count; ++i) {
    const RoamInterface& n = block->records[i];
    for (uint32_t j = 0; j < current->count; ++j) {
      const RoamInterface& c = current->records[j];
      if (c.adapter.ifIndex != n.adapter.ifIndex || (c.adapter.flags & kNoAdapterFlags)) continue;
      const auto addresses = roamAddressListDifference(n, c, AddressListKind::Addresses);
      if (std::any_of(addresses.begin(), addresses.end(), [](const Net& a) { return !ignorableAddress(a); })) {
        return true;
      }
      if (!roamAddressListDifference(n, c, AddressListKind::DnsServers).empty()) return true;
    }
  }
  return false;
}

void roamNotifyInterfaceChange();

void roamProcessInterfaceChange(RoamTableBlock* block) {
  RoamState& s = state();
  bool prioritize = false;
  uint32_t preference = 0;
  {
    std::lock_guard<std::mutex> g(s.optionsMu);
    prioritize = s.prioritizeDefaultGateways;
    preference = s.addressTypePreference;
  }
  const char* reason = nullptr;
  if (roamRankAdapters(block, prioritize, true, preference)) reason = kReasonRankChange;
  if (!reason) {
    RtLockGuard guard(s.tableLock);
    if (!s.table) {
      reason = kReasonSubnetDnsChange;
    } else if (block->count != 0 && subnetOrDnsChangedLocked(s.table, block)) {
      reason = kReasonSubnetDnsChange;
    }
  }
  if (!reason && s.force.exchange(0) != 0) reason = kReasonForceFlag;

  RoamTableBlock* previous = nullptr;
  bool installed = false;
  {
    RtLockGuard guard(s.tableLock);
    if (s.tableOpen) {
      previous = s.table;
      s.table = block;
      installed = true;
    }
  }
  if (!installed) {  // the table stopped meanwhile
    freeBlock(block);
    return;
  }
  freeBlock(previous);

  if (!reason) {
    krv::evt::report(EV_ROAM_IFACE_TABLE_REFRESH_NO_ACTION, kEvtLevelDebug);
  } else if (reason == kReasonForceFlag) {
    krv::evt::report(EV_ROAM_IFACE_TABLE_REFRESH_ROLL_VNIC, kEvtLevelDebug, reason);
    vnicRequestUpdateRoutes(reason, 0);
  } else {
    krv::evt::report(EV_ROAM_IFACE_TABLE_REFRESH_AND_SIGNAL_AND_UPDATE_VNIC, kEvtLevelDebug, reason);
    roamNotifyInterfaceChange();
    hvxPairPurge();
    policyScheduleEvaluation(kPolicyTriggerInterfaces, 0);
  }
}

void roamRefreshInterfaces() {
  RoamState& s = state();
  std::vector<RoamInterface> snapshot;
  {
    std::lock_guard<std::mutex> g(s.snapshotMu);
    snapshot = s.snapshot;
  }
  std::vector<RoamInterface> records = roamBuildInterfaces(snapshot);
  RoamTableBlock* oldBlock = blockFromRecords(snapshot);
  RoamTableBlock* newBlock = blockFromRecords(records);
  if (!oldBlock || !newBlock) {
    freeBlock(oldBlock);
    freeBlock(newBlock);
    return;
  }
  roamApplyPolicyToInterfaces(newBlock);
  if (!roamUpdateStability(oldBlock, newBlock)) {
    freeBlock(oldBlock);
    freeBlock(newBlock);
    return;
  }
  records.assign(newBlock->records, newBlock->records + newBlock->count);
  {
    std::lock_guard<std::mutex> g(s.snapshotMu);
    s.snapshot = std::move(records);
  }
  roamCarryOverRanks(newBlock);
  roamProcessInterfaceChange(newBlock);
  freeBlock(oldBlock);
}

// --- change callbacks ------------------------------------------------------------------------

// Drops one reference; at zero unlinks the node and returns true (the caller
// frees it after releasing the lock). Under the callback lock.
bool dropReferenceLocked(RoamChangeCallback* node) {
  if (--node->references != 0) return false;
  RoamChangeCallback** link = &state().callbacks;
  while (*link && *link != node) link = &(*link)->next;
  if (*link) *link = node->next;
  return true;
}

void releaseCallback(RoamChangeCallback* node) {
  RoamState& s = state();
  bool last = false;
  {
    RtLockGuard guard(s.callbackLock);
    last = dropReferenceLocked(node);
  }
  if (last) heapFree(node);
}

// The registered node after `current` (the first for null) with a reference
// held on it, skipping nodes whose registration ended; null at the end.
RoamChangeCallback* roamNextChangeCallback(RoamChangeCallback* current) {
  RoamState& s = state();
  RtLockGuard guard(s.callbackLock);
  RoamChangeCallback* node = current ? current->next : s.callbacks;
  while (node && node->unregistered) node = node->next;
  if (node) ++node->references;
  return node;
}

void roamNotifyInterfaceChange() {
  RoamChangeCallback* node = roamNextChangeCallback(nullptr);
  while (node) {
    node->callback(kRoamEventInterfacesChanged, node->context, node);
    RoamChangeCallback* next = roamNextChangeCallback(node);
    releaseCallback(node);
    node = next;
  }
  clientNotifyCode(kClientNotifyLogPeerStates, 0);
}

// --- adapter changes and the Wi-Fi poll ----------------------------------------------------

bool isStarted() {
  RoamState& s = state();
  std::lock_guard<std::mutex> g(s.startMu);
  return s.started;
}

Status roamRefreshWork(void* context, Status) {
  if (isStarted()) roamRefreshInterfaces();  // a refresh queued before the table stopped is dropped
  pktFreeChain(static_cast<RequestBlock*>(context));
  return kStatusSuccess;
}

void roamOnAdapterChange(uint32_t flags, void*) {
  if (!(flags & kAdapterChangeInterfaces)) return;
  krv::evt::report(EV_ROAM_INTERFACE_CHANGE, kEvtLevelDebug);
  auto* block = static_cast<RequestBlock*>(heapAlloc(utilityHeap(), kRefreshRequestSize, 0));
  if (!block) return;
  block->requestCode = kRpcRequestCallRoutine;
  block->data = reinterpret_cast<uint8_t*>(block) + sizeof(RequestBlock);
  block->length = 0;
  block->completion = roamRefreshWork;
  block->completionContext = block;
  if (failed(rpcQueueRequest(block, 0))) pktFreeChain(block);
}

uint32_t roamWifiPollTimer(void* context, void*, uint64_t) {
  RoamState& s = *static_cast<RoamState*>(context);
  std::vector<RoamInterface> snapshot;
  bool armed = false;
  {
    std::lock_guard<std::mutex> g(s.snapshotMu);
    snapshot = s.snapshot;
    armed = s.pollArmed;
  }
  if (!armed) return 0;
  for (const RoamInterface& r : snapshot) {
    if (r.wifiAdapter != 1) continue;
    RoamInterface probe = r;
    if (failed(roamUpdateWifiDetails(&probe)) || !roamWifiBssidChanged(r, probe)) continue;
    adapterTableNotifyChange(kAdapterChangeInterfaces);
    if (diags::Notifications* n = diags::notifications()) n->networkChanged();
    policyScheduleEvaluation(kPolicyTriggerInterfaces, 0);
    break;
  }
  std::lock_guard<std::mutex> g(s.snapshotMu);
  if (s.pollArmed) tmrSchedule(&s.pollHandle, roamWifiPollTimer, &s, nullptr, kRoamWifiPollMs, kTimerReschedule);
  return 0;
}

void roamStartWifiPoll() {
  RoamState& s = state();
  std::lock_guard<std::mutex> g(s.snapshotMu);
  // An armed poll is moved, not doubled: its handle still names it.
  if (!s.pollArmed) tmrInitHandle(&s.pollHandle);
  s.pollArmed = succeeded(tmrSchedule(&s.pollHandle, roamWifiPollTimer, &s, nullptr, kRoamWifiPollMs, kTimerReschedule));
}

void roamStopWifiPoll() {
  RoamState& s = state();
  std::lock_guard<std::mutex> g(s.snapshotMu);
  if (!s.pollArmed) return;
  s.pollArmed = false;
  tmrCancel(&s.pollHandle, roamWifiPollTimer, &s);
}

// Empties the table and the snapshot; the table stays open or closed as `open` says.
void clearTableAndSnapshot(bool open) {
  RoamState& s = state();
  RoamTableBlock* table = nullptr;
  {
    RtLockGuard guard(s.tableLock);
    table = s.table;
    s.table = nullptr;
    s.tableOpen = open;
  }
  freeBlock(table);
  std::lock_guard<std::mutex> g(s.snapshotMu);
  s.snapshot.clear();
}

}  // namespace

// --- life cycle ------------------------------------------------------------------------------

Status roamStart() {
  RoamState& s = state();
  bool first = false;
  {
    std::lock_guard<std::mutex> g(s.startMu);
    first = !s.started;
    s.started = true;
  }
  if (first) {
    clearTableAndSnapshot(true);
    roamRefreshInterfaces();
    adapterTableRegisterListener(roamOnAdapterChange, nullptr);
  }
  roamStartWifiPoll();
  return first ? kStatusSuccess : kStatusWrongState;
}

Status roamStop() {
  RoamState& s = state();
  roamStopWifiPoll();
  roamStopWifiMonitor();
  bool wasStarted = false;
  {
    std::lock_guard<std::mutex> g(s.startMu);
    wasStarted = s.started;
    s.started = false;
  }
  if (!wasStarted) return kStatusSuccess;
  adapterTableUnregisterListener(roamOnAdapterChange);
  clearTableAndSnapshot(false);
  HvxStateOverrideList* overrides = nullptr;
  {
    std::lock_guard<std::mutex> g(s.optionsMu);
    overrides = s.overrides;
    s.overrides = nullptr;
  }
  freeOverrides(overrides);
  return kStatusSuccess;
}

void roamRequestRefresh() { roamRefreshInterfaces(); }

void roamForceChange() { state().force.exchange(1); }

// --- queries ---------------------------------------------------------------------------------

Status roamQueryInterfaces(void* buffer, uint32_t size, uint32_t* needed) {
  if (!needed || (!buffer && size != 0)) return kStatusInvalidArg;
  *needed = 0;
  RoamState& s = state();
  HvxStateOverrideList* overrides = pendingOverrides();
  RoamTableBlock* copy = nullptr;
  bool haveTable = false;
  {
    RtLockGuard guard(s.tableLock);
    if (s.table) {
      haveTable = true;
      copy = allocateBlock(s.table->count);
      if (copy) std::memcpy(copy, s.table, roamTableSize(s.table->count));
    }
  }
  if (haveTable && !copy) krv::evt::report(EV_ROAM_IGNORE_REFRESH, kEvtLevelDebug, "Out of memory");
  if (!copy) {
    freeOverrides(overrides);
    return kStatusNoMemory;
  }
  if (overrides) {
    for (uint32_t p = 0; p < overrides->count; ++p) {
      for (uint32_t i = 0; i < copy->count; ++i) {
        if (copy->records[i].adapter.ifIndex == overrides->pairs[p].ifIndex) {
          copy->records[i].hvxState = overrides->pairs[p].state;
        }
      }
    }
  }
  const uint64_t total = roamTableSize(copy->count);
  *needed = static_cast<uint32_t>(total);
  Status status = kStatusMoreData;
  if (size >= total) {
    std::memcpy(buffer, copy, total);
    status = kStatusSuccess;
  }
  freeBlock(copy);
  freeOverrides(overrides);
  return status;
}

Status roamCopyInterfaces(RoamTableBlock** out) {
  void* block = nullptr;
  const Status s = copyTableToHeap(
      [](void* buffer, uint32_t size, uint32_t* needed) { return roamQueryInterfaces(buffer, size, needed); }, &block);
  *out = static_cast<RoamTableBlock*>(block);
  return s;
}

Status roamGetBestInterface(RoamInterface* record) {
  if (!record) return kStatusInvalidArg;
  RoamTableBlock* table = nullptr;
  const Status s = roamCopyInterfaces(&table);
  if (failed(s)) return s;
  krv::evt::report(EV_GET_POP_INFORMATION_FROM_QOR, kEvtLevelDebug);
  const RoamInterface* best = nullptr;
  for (uint32_t i = 0; i < table->count; ++i) {
    const RoamInterface& r = table->records[i];
    if (r.rank != 0 && (!best || r.rank < best->rank)) best = &r;
  }
  if (best) std::memcpy(record, best, sizeof *record);
  heapFree(table);
  return best ? kStatusSuccess : kStatusNotFound;
}

void roamVisitCurrentTable(const std::function<void(const RoamTableBlock*)>& visit) {
  RoamState& s = state();
  RtLockGuard guard(s.tableLock);
  visit(s.table);
}

// --- change callbacks ------------------------------------------------------------------------

Status roamRegisterChangeCallback(RoamChangeCallbackFunction callback, void* context, RoamChangeCallback** handle) {
  if (!handle) return kStatusInvalidArg;
  *handle = nullptr;
  if (!callback) return kStatusInvalidArg;
  auto* node = static_cast<RoamChangeCallback*>(heapAlloc(utilityHeap(), sizeof(RoamChangeCallback), 0));
  if (!node) return kStatusNoMemory;
  node->callback = callback;
  node->context = context;
  node->references = 1;
  RoamState& s = state();
  {
    RtLockGuard guard(s.callbackLock);
    node->next = s.callbacks;
    s.callbacks = node;
  }
  *handle = node;
  return kStatusSuccess;
}

Status roamUnregisterChangeCallback(RoamChangeCallback* handle) {
  if (!handle) return kStatusSuccess;
  RoamState& s = state();
  bool last = false;
  {
    RtLockGuard guard(s.callbackLock);
    if (handle->unregistered) return kStatusSuccess;  // the registration already ended
    handle->unregistered = 1;
    last = dropReferenceLocked(handle);
  }
  if (last) heapFree(handle);
  return kStatusSuccess;
}

// --- options and overrides -------------------------------------------------------------------

void roamInitOptions(RoamOptions* options) {
  if (options) std::memset(options, 0xFF, sizeof *options);
}

void roamSetRankingOptions(const RoamOptions* options) {
  if (!options) return;
  RoamState& s = state();
  std::lock_guard<std::mutex> g(s.optionsMu);
  s.prioritizeDefaultGateways = options->values[5] != 0;
  s.addressTypePreference = options->values[6];
}

void roamSetHvxStateOverrides(const HvxStateOverrideList* list) {
  RoamState& s = state();
  bool running = false;
  {
    std::lock_guard<std::mutex> g(s.startMu);
    running = s.started;
  }
  // A stopped table keeps no states: its stop already dropped them, and a
  // copy kept now would outlive the heaps of the engine that sent it.
  HvxStateOverrideList* copy = running ? roamCopyOverrideList(list) : nullptr;
  HvxStateOverrideList* previous = nullptr;
  {
    std::lock_guard<std::mutex> g(s.optionsMu);
    previous = s.overrides;
    s.overrides = copy;
  }
  freeOverrides(previous);
}

void roamApplyHvxStateOverrides(RoamTableBlock* block) {
  if (!block) return;
  HvxStateOverrideList* overrides = pendingOverrides();
  if (!overrides) return;
  {
    RtLockGuard guard(state().tableLock);
    for (uint32_t p = 0; p < overrides->count; ++p) {
      for (uint32_t i = 0; i < block->count; ++i) {
        if (block->records[i].adapter.ifIndex == overrides->pairs[p].ifIndex) {
          block->records[i].hvxState = overrides->pairs[p].state;
          break;
        }
      }
    }
  }
  freeOverrides(overrides);
}

// --- records ---------------------------------------------------------------------------------

void roamInitInterfaceDefaults(RoamInterface* r) {
  if (!r) return;
  r->hide = 0;
  r->isVnic = 0;
  r->localNetworking = 0;
  r->hvxState = kHvxStateUnknown;
  r->interfaceSelectionBias = kRoamDefaultBias;
  r->reportedRxSpeed = 0;
  r->linkState = kRoamLinkDown;
  r->wifiAdapter = 0;
  r->roamDisable = 0;
  r->rank = 0;
  r->previousRank = 0;
  r->ssidLength = 0;
  r->ssid[0] = 0;
  r->bssidLength = 0;
  r->bssid[0] = 0;
  r->securityEnabled = 0;
}

Status roamUpdateWifiDetails(RoamInterface* r) {
  if (!r || !(r->adapter.flags & ADAPTER_FLAG_WIFI)) return kStatusFail;
  const char16_t* name = r->adapter.interfaceName;
  const size_t length = std::find(name, name + kAdapterNameUnits, u'\0') - name;
  Status converted = kStatusSuccess;
  const std::string utf8 = utf16ToStdString(name, length, &converted);
  if (failed(converted) || utf8.empty()) return kStatusFail;
  const std::shared_ptr<krv::KRVWifiInfo> info = krv::wifiInfoForInterface(utf8.c_str());
  if (!info) return kStatusFail;

  if (const auto ssid = info->ssid()) {
    const std::u16string units = utf8ToU16String(ssid->data(), ssid->size());
    const size_t n = std::min<size_t>(units.size(), kRoamSsidMaxUnits);
    std::memcpy(r->ssid, units.data(), n * sizeof(char16_t));
    r->ssid[n] = 0;
    r->ssidLength = static_cast<uint32_t>(n);
  }
  r->wifiAdapter = 1;
  if (const auto bssid = info->bssid()) {
    HexDecodeOptions options;
    options.text = bssid->c_str();
    options.outputLimit = kRoamBssidMaxBytes;
    uint8_t bytes[kRoamBssidMaxBytes] = {};
    const uint64_t count = hexDecode(options, bytes, sizeof bytes);
    std::memcpy(r->bssid, bytes, sizeof bytes);
    r->bssidLength = static_cast<uint32_t>(count);
  }
  r->securityEnabled = info->securityEnabled() ? 1 : 0;
  const uint64_t speed = static_cast<uint64_t>(info->transmitRate()) << kSpeedShift;
  r->adapter.linkSpeedTx = speed;
  r->adapter.linkSpeedRx = speed;
  return kStatusSuccess;
}

bool roamWifiBssidChanged(const RoamInterface& a, const RoamInterface& b) {
  return a.bssidLength != b.bssidLength || std::memcmp(a.bssid, b.bssid, sizeof a.bssid) != 0;
}

void roamStartWifiMonitor() { krv::KRVWifiMonitor::start(); }
void roamStopWifiMonitor() { krv::KRVWifiMonitor::stop(); }
