#include "policy/eval/flow_verdict.h"

#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "policy/eval/flow_evaluation.h"
#include "net/roam/roam_table.h"
#include "base/packet/ip_protocol.h"
#include "policy/eval/trigger_evaluation.h"
#include "policy/eval/verdict_events.h"
#include "services/policy/policy_services.h"
#include "services/session/session_services.h"
#include "core/heap.h"

namespace {

// Names and their ids; ids count up from 1 and are never reused while the
// table lives. Texts live in a list so that returned pointers stay valid.
class PolicyNameTable {
 public:
  uint16_t intern(std::u16string_view name) {
    std::lock_guard<std::mutex> g(lock_);
    for (const Entry& e : entries_) {
      if (e.text == name) return e.id;
    }
    if (lastId_ == kPolicyNameTableLastId) return 0;
    try {
      entries_.push_front(Entry{static_cast<uint16_t>(lastId_ + 1), std::u16string(name)});
    } catch (const std::bad_alloc&) {
      return 0;
    }
    return ++lastId_;
  }
  const char16_t* lookup(uint16_t id) {
    if (id == 0) return u"";
    std::lock_guard<std::mutex> g(lock_);
    for (const Entry& e : entries_) {
      if (e.id == id) return e.text.c_str();
    }
    return nullptr;
  }

 private:
  struct Entry {
    uint16_t id;
    std::u16string text;
  };
  std::mutex lock_;
  uint16_t lastId_ = 0;
  std::list<Entry> entries_;
};

struct PolicyNameTables {
  PolicyNameTable rules;
  PolicyNameTable profiles;
};

std::atomic<PolicyNameTables*>& nameTables() {
  static std::atomic<PolicyNameTables*> tables{nullptr};
  return tables;
}

bool verdictIsSafeguardKind(uint32_t kind) {
  return kind == kPolicyQueryPseudoApp || kind == kPolicyQueryOutboundFlow || kind == kPolicyQueryInboundFlow;
}

bool verdictIsDnsDestination(const SilSockAddress& a) {
  const uint16_t family = silFamily(a);
  return (family == kSilFamilyIpv4 || family == kSilFamilyIpv6) && silNetPort(&a) == 53;
}

// The virtual-address check: the result it blocks, or the result unchanged.
uint32_t verdictVirtualAddressCheck(uint32_t kind, uint32_t result, bool onTunnel) {
  if (result == POLICY_RESULT_ALLOW && !onTunnel) return POLICY_RESULT_BLOCKED;
  if (kind == kPolicyQueryInboundFlow && result == POLICY_RESULT_PASSTHRU && onTunnel) return POLICY_RESULT_BLOCKED;
  return result;
}

void verdictCopyEndpoint(SilSockAddress* out, const SilSockAddress& in) {
  *out = SilSockAddress{};
  if (silFamily(in) == kSilFamilyIpv6) {
    *out = in;
    return;
  }
  out->m_address.ipv4.addr_family = in.m_address.ipv4.addr_family;
  out->m_address.ipv4.port = in.m_address.ipv4.port;
  out->m_address.ipv4.addr = in.m_address.ipv4.addr;
}

}  // namespace

bool policyVerdictAddressEqual(const SilSockAddress* a, const SilSockAddress* b) {
  if (!a || !b || silFamily(*a) != silFamily(*b)) return false;
  const uint16_t family = silFamily(*a);
  if (family == kSilFamilyIpv4) {
    if (a->m_address.ipv4.addr != b->m_address.ipv4.addr) return false;
  } else if (family == kSilFamilyIpv6) {
    if (std::memcmp(a->m_address.ipv6.addr, b->m_address.ipv6.addr, 16) != 0) return false;
    const uint32_t sa = a->m_address.ipv6.scope_id, sb = b->m_address.ipv6.scope_id;
    if (sa != 0 && sb != 0 && sa != sb) return false;
  } else {
    return false;
  }
  return silNetPort(a) == silNetPort(b);
}

bool policyNameTablesStart() {
  auto* fresh = new (std::nothrow) PolicyNameTables();
  PolicyNameTables* expected = nullptr;
  if (!fresh || !nameTables().compare_exchange_strong(expected, fresh)) {
    delete fresh;
    return false;
  }
  return true;
}

void policyNameTablesStop() { delete nameTables().exchange(nullptr); }

uint16_t policyInternRuleName(std::u16string_view name) {
  PolicyNameTables* t = nameTables().load(std::memory_order_acquire);
  return t ? t->rules.intern(name) : 0;
}
uint16_t policyInternProfileName(std::u16string_view name) {
  PolicyNameTables* t = nameTables().load(std::memory_order_acquire);
  return t ? t->profiles.intern(name) : 0;
}
const char16_t* policyRuleNameForId(uint16_t id) {
  PolicyNameTables* t = nameTables().load(std::memory_order_acquire);
  return t ? t->rules.lookup(id) : u"";
}
const char16_t* policyProfileNameForId(uint16_t id) {
  PolicyNameTables* t = nameTables().load(std::memory_order_acquire);
  return t ? t->profiles.lookup(id) : u"";
}

PolicyPhysicalDns policyPhysicalDnsServers(const SilSockAddress* server) {
  PolicyPhysicalDns out;
  TriggerContext context;
  RoamTableBlock* table = nullptr;
  if (failed(policyTakeTriggerInterfaces(&table, &context))) return out;
  for (uint32_t i = 0; i < table->count; ++i) {
    const RoamInterface& r = table->records[i];
    if (r.isVnic) continue;
    const uint32_t count = std::min(r.adapter.dnsServerCount, kAdapterMaxDnsServers);
    if (count != 0) out.any = true;
    for (uint32_t k = 0; server && k < count; ++k) {
      const SilAddress& a = r.adapter.dnsServers[k];
      const uint16_t family = silFamily(a);
      if (family != silFamily(*server)) continue;
      if (family == kSilFamilyIpv4 && a.m_address.ipv4.addr == server->m_address.ipv4.addr) out.holds = true;
      if (family == kSilFamilyIpv6 && std::memcmp(a.m_address.ipv6.addr, server->m_address.ipv6.addr, 16) == 0) {
        out.holds = true;
      }
    }
  }
  heapFree(table);
  return out;
}

namespace {

// The arguments every verdict event starts with.
struct VerdictEventArgs {
  uint32_t kind;
  const char16_t* appName;
  const PolicyVerdictLogInfo& log;
  uint64_t appId;
  uint32_t ifIndex;
  const char* protocolName;
  const SilSockAddress* local;
  const SilSockAddress* remote;
};

void verdictDecisionEvent(const VerdictEventArgs& a, uint32_t level, uint32_t result, const char16_t* ruleName) {
  krv::evt::report(krv::policy::EV_ZAN_POLICY_CHECK_QZ_WITH_PROTOCOL_2, level, kPolicyQueryTextBase + a.kind,
                   a.appName, a.log.pid, a.log.secondPid, static_cast<uint32_t>(a.appId), a.ifIndex, a.log.value1,
                   a.log.value2, a.protocolName, a.local, a.remote, kPolicyResultTextBase + result, ruleName);
}

void verdictVetoEvent(const VerdictEventArgs& a, uint32_t level) {
  const uint32_t blocked = kPolicyResultTextBase + POLICY_RESULT_BLOCKED;
  const auto report = [&](const auto& event) {
    krv::evt::report(event, level, kPolicyQueryTextBase + a.kind, a.appName, a.log.pid, a.log.secondPid,
                     static_cast<uint32_t>(a.appId), a.ifIndex, a.log.value1, a.log.value2, a.protocolName, a.local,
                     a.remote, blocked);
  };
  if (a.kind == kPolicyQueryInboundFlow) {
    report(krv::policy::EV_QZ_WFP_VETO_ALLOW_POLICY_INCOMING_2);
  } else {
    report(krv::policy::EV_QZ_WFP_VETO_ALLOW_POLICY_OUTGOING_2);
  }
}

void verdictPendingEvent(const VerdictEventArgs& a, uint32_t level) {
  krv::evt::report(krv::policy::EV_QZ_BLOCK_PENDING_REPUTATION_POLICY, level, kPolicyQueryTextBase + a.kind,
                   a.appName, a.log.pid, a.log.secondPid, static_cast<uint32_t>(a.appId), a.ifIndex, a.protocolName,
                   a.local, a.remote, kPolicyResultTextBase + POLICY_RESULT_BLOCKED);
}

}  // namespace

uint32_t policyComputeFlowVerdict(uint32_t kind, const char16_t* appName, uint64_t appId, const SilSockAddress* local,
                                  const SilSockAddress* remote, uint8_t protocol, uint32_t ifIndex, uint8_t inbound,
                                  uint8_t logDecision, PolicyVerdict* snapshot, ReputationSnapshot* reputation,
                                  uint8_t final, const PolicyVerdictLogInfo* log) {
  static const PolicyVerdictLogInfo kNoLogInfo{};
  const SilSockAddress zero{};
  const SilSockAddress& l = local ? *local : zero;
  const SilSockAddress& r = remote ? *remote : zero;
  const uint32_t vnic = clientVirtualAdapterIndex();
  const bool onTunnel = ifIndex != 0 && ifIndex == vnic;
  const bool safeguards = verdictIsSafeguardKind(kind);
  const uint32_t generation = policyGeneration();
  const VerdictEventArgs args{kind,    appName ? appName : u"Unknown", log ? *log : kNoLogInfo, appId, ifIndex,
                              ipProtocolName(protocol), &l, &r};

  // Snapshot reuse.
  if (safeguards && snapshot && snapshot->result != POLICY_RESULT_UNDEFINED &&
      snapshot->policyGeneration == generation && policyVerdictAddressEqual(&l, &snapshot->localEndpoint) &&
      policyVerdictAddressEqual(&r, &snapshot->remoteEndpoint) && !verdictIsDnsDestination(r)) {
    if (reputation && reputationIsActive()) {
      *reputation = ReputationSnapshot{};
      reputationOfAddress(&r, logDecision ? 8 : 0, reputation);
    }
    if (!clientIsTunnelDnsServer(&r) &&
        verdictVirtualAddressCheck(kind, snapshot->result, onTunnel) != snapshot->result) {
      snapshot->reason = kPolicyReasonBindAdapter;
      snapshot->adjusted = 1;
      if (logDecision) {
        if (snapshot->result == POLICY_RESULT_PASSTHRU) {
          krv::evt::report(krv::policy::EV_QZ_WFP_VETO_PASSTHROUGH_POLICY_INCOMING_2, kEvtLevelDebug,
                           kPolicyQueryTextBase + kind, args.appName, args.log.pid, args.log.secondPid,
                           static_cast<uint32_t>(appId), ifIndex, args.log.value1, args.log.value2,
                           args.protocolName, &l, &r, kPolicyResultTextBase + POLICY_RESULT_BLOCKED);
        } else {
          verdictVetoEvent(args, kEvtLevelDebug);
        }
      }
      return POLICY_RESULT_BLOCKED;
    }
    if (kind == kPolicyQueryPseudoApp && logDecision && !snapshot->logged) {
      const char16_t* name = policyRuleNameForId(snapshot->ruleNameId);
      krv::evt::report(krv::policy::EV_ZAN_POLICY_CHECK_QZ_WITH_PROTOCOL_CACHED, kEvtLevelDebug,
                       kPolicyQueryTextBase + kind, args.appName, args.log.pid, args.log.secondPid,
                       static_cast<uint32_t>(appId), ifIndex, args.log.value1, args.log.value2, args.protocolName,
                       &l, &r, kPolicyResultTextBase + snapshot->result, name ? name : u"");
      snapshot->logged = 1;
      snapshot->changed = 1;
    }
    return snapshot->result;
  }

  auto* decision = heapNew<PolicyDecision>(fastHeap(), 0);
  if (!decision) return POLICY_RESULT_ALLOW;
  uint8_t adjusted = 0;
  const bool inboundTcp = inbound && protocol == 6;
  uint32_t result = policyEvaluateFlow(kind, appName, appId, local ? &l : nullptr, remote ? &r : nullptr, ifIndex,
                                       inboundTcp, &adjusted, protocol, final, decision);
  if (reputation) *reputation = decision->reputation;
  if (kind == kPolicyQueryProbe) {
    heapDelete(decision);
    return result;
  }
  if (safeguards && result == POLICY_RESULT_PENDING) {
    if (clientReputationTimeoutAction() != 0) {
      result = POLICY_RESULT_BLOCKED;
      verdictPendingEvent(args, decision->eventLevel);
    } else if (isBypassActive()) {
      result = POLICY_RESULT_PASSTHRU;
    } else {
      adjusted = 0;
      result = policyEvaluateFlow(kind, appName, appId, local ? &l : nullptr, remote ? &r : nullptr, ifIndex,
                                  inboundTcp, &adjusted, protocol, 1, decision);
      if (isPolicyBypassOverridden() && result == POLICY_RESULT_ALLOW) result = POLICY_RESULT_PASSTHRU;
      if (result == POLICY_RESULT_BLOCKED) verdictPendingEvent(args, decision->eventLevel);
    }
  }
  if (safeguards && (protocol == 2 || protocol == 6 || protocol == 17)) {
    const uint16_t family = silFamily(l);
    const uint16_t localPort = silNetPort(&l);
    if ((family == kSilFamilyIpv4 || family == kSilFamilyIpv6) && (localPort == 68 || localPort == 546) &&
        (result == POLICY_RESULT_BLOCKED || result == POLICY_RESULT_KILL)) {
      result = onTunnel ? POLICY_RESULT_ALLOW : POLICY_RESULT_PASSTHRU;
      adjusted = 1;
    } else if ((kind == kPolicyQueryOutboundFlow || kind == kPolicyQueryInboundFlow) && verdictIsDnsDestination(r)) {
      // DNS outside the tunnel while no physical adapter has a DNS server
      // goes to the tunnel's servers.
      if (result == POLICY_RESULT_PASSTHRU && !policyPhysicalDnsServers(nullptr).any) {
        result = POLICY_RESULT_ALLOW;
        policyAppendModifier(decision, u" (mod: bind allow vip dns)");
        decision->reason = kPolicyReasonBindAllowVipDns;
        adjusted = 1;
      }
    } else if (!clientIsTunnelDnsServer(&r)) {
      const uint32_t checked = verdictVirtualAddressCheck(kind, result, onTunnel);
      if (checked != result) {
        if (logDecision) {
          if (result == POLICY_RESULT_PASSTHRU) {
            krv::evt::report(krv::policy::EV_QZ_WFP_VETO_PASSTHROUGH_POLICY_INCOMING_2, decision->eventLevel,
                             kPolicyQueryTextBase + kind, args.appName, args.log.pid, args.log.secondPid,
                             static_cast<uint32_t>(appId), ifIndex, args.log.value1, args.log.value2,
                             args.protocolName, &l, &r, kPolicyResultTextBase + POLICY_RESULT_BLOCKED);
          } else {
            verdictVetoEvent(args, decision->eventLevel);
          }
        }
        result = checked;
        decision->reason = kPolicyReasonBindAdapter;
        adjusted = 1;
      }
    }
  }
  // Snapshot refresh.
  bool changed = false;
  if (snapshot && result != POLICY_RESULT_PENDING) {
    const bool same = snapshot->result == result && snapshot->adjusted == adjusted &&
                      snapshot->policyGeneration == generation &&
                      policyVerdictAddressEqual(&l, &snapshot->localEndpoint) &&
                      policyVerdictAddressEqual(&r, &snapshot->remoteEndpoint) &&
                      snapshot->profileId == decision->swgProfileId;
    if (!same) {
      verdictCopyEndpoint(&snapshot->localEndpoint, l);
      verdictCopyEndpoint(&snapshot->remoteEndpoint, r);
      snapshot->profileId = decision->swgProfileId;
      if (nameTables().load(std::memory_order_acquire)) snapshot->ruleNameId = policyInternRuleName(decision->ruleName);
      snapshot->matchKind = decision->matchKind;
      snapshot->hasCriteria = decision->hasCriteria;
      snapshot->result = result;
      snapshot->reason = decision->reason;
      snapshot->adjusted = adjusted;
      snapshot->policyGeneration = generation;
      std::memcpy(snapshot->applicationGroup, decision->applicationGroup.bytes, 16);
      std::memcpy(snapshot->connectorGroup, decision->connectorGroup.bytes, 16);
      snapshot->changed = 1;
      changed = true;
    }
  }
  if (logDecision && (!snapshot || changed || decision->notify)) {
    verdictDecisionEvent(args, decision->eventLevel, result, decision->ruleName);
    if (kind == kPolicyQueryPseudoApp && snapshot) snapshot->logged = 1;
  }
  if (logDecision && decision->notify) clientShowBalloonText(decision->message);
  heapDelete(decision);
  return result;
}

// --- the flow services ----------------------------------------------------------------------------

uint32_t PolicyFlowServicesImpl::policyGetFlowVerdict(uint32_t kind, const char16_t* appName, uint64_t pid,
                                                      uint64_t flowId, uint64_t, const SilSockAddress* local,
                                                      const SilSockAddress* remote, uint8_t protocol,
                                                      uint32_t adapterGeneration, uint32_t eventValue,
                                                      uint8_t passive, uint8_t logDecision, FlowVerdict* verdict,
                                                      ReputationSnapshot* hostInfo, uint8_t final) {
  (void)flowId;
  PolicyVerdict snapshot{};
  const uint32_t ifIndex = adapterGeneration != 0 ? clientVirtualAdapterIndex() : 0;
  PolicyVerdictLogInfo log;
  log.pid = pid;
  log.value2 = eventValue;
  const uint32_t result = policyComputeFlowVerdict(kind, appName, pid, local, remote, protocol, ifIndex, passive,
                                                   logDecision, &snapshot, hostInfo, final, &log);
  if (verdict) {
    *verdict = FlowVerdict{};
    verdict->result = result;
    verdict->provisional = result == POLICY_RESULT_PENDING ? 1 : 0;
    verdict->reportBlock = result == POLICY_RESULT_BLOCKED ? 1 : 0;
    verdict->ruleId = snapshot.ruleNameId;
    std::memcpy(verdict->connectorGroup, snapshot.connectorGroup, 16);
    verdict->eventValue = eventValue;
  }
  return result;
}

void PolicyFlowServicesImpl::policyInitVerdict(PolicyVerdict* verdict) {
  if (verdict) std::memset(verdict, 0, sizeof *verdict);
}

void PolicyFlowServicesImpl::policyFillFlowVerdict(uint32_t, const char16_t* appName, uint64_t pid,
                                                   const SilSockAddress* local, const SilSockAddress* remote,
                                                   uint8_t protocol, uint8_t passive, uint8_t flags,
                                                   PolicyVerdict* verdict) {
  policyComputeFlowVerdict(passive ? kPolicyQueryInboundFlow : kPolicyQueryOutboundFlow, appName, pid, local, remote,
                           protocol, 0, passive, flags & 1, verdict, nullptr, 0);
}

const char16_t* PolicyFlowServicesImpl::policyGetPolicyName(uint16_t) { return u""; }

const char16_t* PolicyFlowServicesImpl::policyGetRuleName(uint16_t ruleId) {
  const char16_t* name = policyRuleNameForId(ruleId);
  return name ? name : u"";
}

Status PolicyFlowServicesImpl::getConnectorGroupIndex(const uint8_t* groupId, uint16_t* index, bool trace) {
  if (index) *index = 0;
  if (!groupId) return kStatusNotFound;
  Guid id{};
  std::memcpy(id.bytes, groupId, 16);
  return ::getConnectorGroupIndex(id, index, trace);
}
