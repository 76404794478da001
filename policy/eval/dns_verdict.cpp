#include "policy/eval/dns_verdict.h"

#include <cstring>
#include <string>
#include <string_view>

#include "net/packet/dns_parser.h"
#include "policy/eval/flow_evaluation.h"
#include "policy/eval/flow_verdict.h"
#include "policy/eval/rule_walk.h"
#include "policy/eval/verdict_events.h"
#include "policy/policy_deployment.h"
#include "policy/eval/trigger_evaluation.h"
#include "policy/store/address_list_match.h"
#include "policy/store/policy_match.h"
#include "policy/store/policy_store.h"
#include "proxy/flow/flow_proxy_services.h"
#include "services/session/session_services.h"
#include "core/heap.h"

namespace {

bool dnsEqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool dnsListsClient(const PolicyBlob* image, const PolicyTrafficParams& params) {
  for (const BlobRef& entry : policyArray<BlobRef>(image, params.applications)) {
    if (policyText16(image, entry) == std::u16string_view(kDnsClientApplication)) return true;
  }
  return false;
}

bool dnsSpecRestricts(const PolicyAddressSpec& spec) { return spec.ports.count != 0; }

// The decision code d of an action against the queried name: 0 no match, 1
// and 3 unsettled (block-like and other), 2 settled block, 4 and 5 settled
// other with and without applications.
bool dnsListHolds(const PolicyBlob* image, const BlobRef& list, uint32_t value) {
  if (value == 0) return false;
  for (const uint32_t v : policyArray<uint32_t>(image, list)) {
    if (v == value) return true;
  }
  return false;
}

// The name's reputation against the action's lists: 1 matched, 0 known and
// not matched, -1 unsettled (pending, overdue or unknown).
int dnsReputationOutcome(const char* name, const PolicyBlob* image, const PolicyTrafficParams& params) {
  ReputationRecord record{};
  if (reputationLookup(name, &record, 0) != kStatusSuccess) return -1;
  if (params.risks.count != 0 && dnsListHolds(image, params.risks, record.risk)) return 1;
  for (int i = 0; i < 10; ++i) {
    if (params.categories.count != 0 && dnsListHolds(image, params.categories, record.categories[i])) return 1;
    if (params.categoryGroups.count != 0 && dnsListHolds(image, params.categoryGroups, record.categoryGroups[i])) {
      return 1;
    }
  }
  return 0;
}

// The decision code d of an action against the queried name: 0 no match, 1
// and 3 unsettled (block-like and other), 2 settled block, 4 and 5 settled
// other with and without applications.
uint32_t dnsDecisionCode(const char* name, const PolicyBlob* image, const PolicyAction& action,
                         const PolicyTrafficParams& params, PolicyDecision* record) {
  bool applicationsGiven = params.applications.count != 0;
  const bool reputationLists = params.risks.count || params.categories.count || params.categoryGroups.count;
  bool settled = true;
  if (reputationLists) {
    const int outcome = dnsReputationOutcome(name, image, params);
    if (outcome == 0) return 0;
    settled = outcome == 1;
  }
  bool criteria = false;
  const bool noNameCriteria = params.include.count == 0 && params.appGroup.isNull();
  if (reputationLists && noNameCriteria) {
    criteria = params.exclude.count == 0 || !policyFindHostInList(name, image, params.exclude);
  } else if (noNameCriteria && !reputationLists && params.applications.count == 0 && ztnaModeEnabled()) {
    criteria = true;
  }
  if (!criteria) {
    if (const PolicyAddressPair* pair = policyFindHostInList(name, image, params.include)) {
      if (!policyFindHostInList(name, image, params.exclude)) {
        criteria = true;
        if (pair->protocol != 0 || dnsSpecRestricts(pair->remote) || dnsSpecRestricts(pair->local)) {
          applicationsGiven = true;
        }
      }
    }
  }
  if (!criteria && !params.appGroup.isNull()) {
    if (const PolicyAppGroup* group = policyFindAppGroup(image, params.appGroup)) {
      bool matched = group->defaultFlag != 0;
      for (const PolicyAppSegment& s : policyArray<PolicyAppSegment>(image, group->segments)) {
        if (matched) break;
        if (policyMatchHostItem(name, image, s.address)) {
          matched = true;
          if (s.protocol != 0 || dnsSpecRestricts(s.address)) applicationsGiven = true;
        }
      }
      if (matched) {
        criteria = true;
        if (record) {
          record->applicationGroup = group->id;
          record->connectorGroup = group->connectorGroup;
        }
      }
    }
  }
  if (!criteria) return 0;
  const bool blockLike = action.code == kPolicyActionBlock || action.code == kPolicyActionDisconnect;
  if (!settled) return blockLike ? 1 : 3;
  if (blockLike) return 2;
  return applicationsGiven ? 4 : 5;
}

// Connector group id as text (lower-case hex with dashes).
std::string dnsGuidText(const Guid& id) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id.bytes[i] >> 4]);
    out.push_back(kHex[id.bytes[i] & 15]);
  }
  return out;
}

struct DnsNameOutcome {
  int32_t code = kPolicyActionAllow;
  bool applied = false;
  bool provisional = false;
};

DnsNameOutcome dnsNameRules(const char* name, PolicyDecision* record) {
  DnsNameOutcome out;
  bool haveFirst = false;
  Guid firstGroup{};
  policyWalkTrafficActions([&](const PolicyBlob* image, const PolicyRule& rule, const PolicyAction& a,
                               const PolicyTrafficParams& params) {
    PolicyDecision scratch{};
    const uint32_t d = dnsDecisionCode(name, image, a, params, &scratch);
    if (d == 1) out.provisional = true;
    // An action naming the DNS client applies to every query only when it
    // has no name criteria; one with an include list or application group
    // still has to match the name.
    const bool nameCriteria = params.include.count != 0 || !params.appGroup.isNull();
    const bool applies = d >= 3 || (dnsListsClient(image, params) && (d != 0 || !nameCriteria));
    if (!applies) return false;
    if (haveFirst) {
      return static_cast<int32_t>(a.code) != out.code ||
             (a.code == kPolicyActionAllow && !(scratch.connectorGroup == firstGroup)) || d == 5;
    }
    out.applied = true;
    out.code = static_cast<int32_t>(a.code);
    if (record) {
      std::memset(record->ruleName, 0, sizeof record->ruleName);
      const std::u16string_view ruleName = policyText16(image, rule.name);
      std::memcpy(record->ruleName, ruleName.data(),
                  std::min(ruleName.size(), std::size(record->ruleName) - 1) * sizeof(char16_t));
      record->hasCriteria = 1;
      record->applicationGroup = scratch.applicationGroup;
      record->connectorGroup = scratch.connectorGroup;
      record->provisional = d == 4 ? 1 : 0;
      if (params.balloonPresent) {
        record->notify = 1;
        record->once = params.balloonOnce ? 1 : 0;
        const std::u16string_view message = policyText16(image, params.balloonMessage);
        std::memcpy(record->message, message.data(),
                    std::min(message.size(), std::size(record->message) - 1) * sizeof(char16_t));
      }
    }
    if (d != 3) return true;
    haveFirst = true;
    firstGroup = scratch.connectorGroup;
    out.provisional = true;
    return false;
  });
  return out;
}

}  // namespace

uint32_t policyGetDnsVerdict(uint32_t kind, const char16_t* appName, uint64_t appId, const SilSockAddress* client,
                             const SilSockAddress* server, uint8_t protocol, uint32_t ifIndex, const PacketInfo& packet,
                             uint32_t* flagsOut, uint32_t* resultOut, uint8_t* adjustedOut, PolicyVerdict* verdict) {
  uint32_t flagsStore = 0, resultStore = 0;
  uint8_t adjustedStore = 0;
  uint32_t& flags = flagsOut ? *flagsOut : flagsStore;
  uint32_t& result = resultOut ? *resultOut : resultStore;
  uint8_t& adjusted = adjustedOut ? *adjustedOut : adjustedStore;
  flags = 0;
  result = POLICY_RESULT_ALLOW;
  if (isBypassActive()) {
    result = POLICY_RESULT_PASSTHRU;
    return 1;
  }
  DnsPacketInfo info;
  if (failed(packetInfoParseFrom(info, packet)) || !packetIsDnsQuery(info)) return 1;
  const uint16_t headerFlags = static_cast<uint16_t>((info.m_dnsHeader->flags >> 8) | (info.m_dnsHeader->flags << 8));
  const bool onTunnel = ifIndex != 0 && ifIndex == clientVirtualAdapterIndex();
  const bool tunnelDns = clientIsTunnelDnsServer(server);
  const PolicyPhysicalDns physical = policyPhysicalDnsServers(server);
  if (tunnelDns && physical.holds) flags |= kDnsVerdictSharedServer;
  if (dnsOpcode(headerFlags) == kDnsOpcodeUpdate) flags |= kDnsVerdictHold;
  const bool bypassTraffic = isBypassTraffic();

  // The query's own flow, when the flow table knows it: its application asks.
  vpn::proxy::FlowKey key{};
  if (client) key.local = *client;
  if (server) key.remote = *server;
  key.protocol = protocol;
  const std::shared_ptr<vpn::proxy::FlowEntry> flow = vpn::proxy::flowProxyFlowByKey(key);
  std::u16string flowAppName;
  if (flow) {
    vpn::proxy::flowProxyFlowApplication(*flow, &flowAppName, &appId);
    appName = flowAppName.c_str();
  }

  const DnsQuestion question = dnsQuestionAt(info, 0);
  const bool haveName = question.status == kStatusSuccess;
  std::string name;
  if (haveName) {
    name = question.qname.text;
    for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (clientDisableEncryptedDns() != 0 && dnsEqualsNoCase(name, kEncryptedDnsCanaryDomain)) {
      flags |= kDnsVerdictCanary;
      result = POLICY_RESULT_PASSTHRU;
      return 0;
    }
    // The web gateway's own page hosts, while its internal policy is loaded.
    if (policyWebGatewayPolicy()) {
      for (const std::string_view pattern : kWebGatewayPseudoHosts) {
        if (policyMatchNamePattern(name, pattern, true)) {
          flags |= kDnsVerdictPseudoHost;
          result = POLICY_RESULT_PASSTHRU;
          return 0;
        }
      }
    }
  }

  auto* nameRecord = heapNew<PolicyDecision>(fastHeap(), 0);
  if (!nameRecord) return 1;
  DnsNameOutcome outcome;
  bool waits = false;
  if (haveName) {
    if (isBypassActive()) {
      outcome.code = kPolicyActionPassthru;
    } else {
      outcome = dnsNameRules(name.c_str(), nameRecord);
      if (reputationIsActive()) {
        // The name's reputation: asked for once, the query held while a
        // provisional verdict waits for it.
        ReputationRecord known{};
        const Status s = reputationLookup(name.c_str(), &known, 0);
        if (s == kReputationPending) {
          if (outcome.provisional) waits = succeeded(reputationHoldQuery(name.c_str(), packet));
        } else if (s == kReputationOverdue) {
          if (outcome.provisional) nameRecord->provisional = 1;
        } else if (s != kStatusSuccess) {
          reputationStartQuery(name.c_str(), outcome.provisional ? &packet : nullptr);
          rpcSendTextMessage(name.c_str());
          waits = outcome.provisional;
        }
      }
    }
  }
  if ((outcome.code == kPolicyActionAllow || outcome.code == kPolicyActionSwg) && isPolicyBypassOverridden()) {
    result = POLICY_RESULT_PASSTHRU;
  } else {
    result = policyActionResult(outcome.code);
  }
  const bool blockedByName =
      nameRecord->hasCriteria && (result == POLICY_RESULT_BLOCKED || result == POLICY_RESULT_KILL);

  PolicyDecision* record = nameRecord;
  auto* flowRecord = heapNew<PolicyDecision>(fastHeap(), 0);
  if (flowRecord) {
    const SilSockAddress zero{};
    uint8_t flowAdjusted = 0;
    const uint32_t flowResult = policyEvaluateFlow(kPolicyQueryDns, appName, appId, &zero, server, ifIndex, 0,
                                                   &flowAdjusted, protocol, 0, flowRecord);
    const bool flowRuleBlock = flowRecord->matched && flowRecord->hasCriteria &&
                               (flowResult == POLICY_RESULT_BLOCKED || flowResult == POLICY_RESULT_KILL);
    const bool nameStands = outcome.applied && haveName && !flowRuleBlock;
    if (!nameStands) {
      result = flowResult;
      adjusted = flowAdjusted;
      record = flowRecord;
    }
  }
  const bool nameBlock = record == nameRecord && blockedByName;

  bool proceed = bypassTraffic || (onTunnel && result != POLICY_RESULT_BLOCKED && result != POLICY_RESULT_KILL);
  if (result == POLICY_RESULT_PASSTHRU_BY_ROUTE) result = POLICY_RESULT_PASSTHRU;
  if (nameBlock) {
    flags |= kDnsVerdictBlockedByName;
    if (record->notify && (appTableTestAndClearNew(appId) != 0 || !record->once)) {
      clientShowBalloonText(record->message);
    }
  } else if (!proceed && vpnGetConnectionState() == kVpnConnected) {
    adjusted = 1;
    if (!(client && silAddressIsUnspecified(client))) {
      if (onTunnel) {
        if (tunnelDns) {
          policyAppendModifier(record, u" (mod: bind vip)");
          record->reason = kPolicyReasonBindVip;
        } else {
          policyAppendModifier(record, u" (mod: not vip dns)");
          record->reason = kPolicyReasonNotVipDns;
        }
      } else if (physical.holds) {
        policyAppendModifier(record, u" (mod: bind pop)");
        record->reason = kPolicyReasonBindPop;
      } else {
        policyAppendModifier(record, u" (mod: not pop dns)");
        record->reason = kPolicyReasonNotPopDns;
      }
    }
  }
  if (waits) {
    result = POLICY_RESULT_BLOCKED;
    flags |= kDnsVerdictHold;
    policyAppendModifier(record, u" (mod: reputation query pending)");
    proceed = false;
  }
  if (record->provisional) policyAppendModifier(record, u" (mod: provisional match for DNS query)");
  if (flags & kDnsVerdictHold) proceed = false;
  uint32_t answer = proceed ? 1 : 0;
  if (!proceed) {
    if (flags & kDnsVerdictBlockedByName) {
      result = POLICY_RESULT_KILL;
    } else if (result != POLICY_RESULT_ALLOW) {
      result = POLICY_RESULT_BLOCKED;
    }
  }
  if (verdict || flow) {
    PolicyVerdict made{};
    if (client) made.localEndpoint = *client;
    if (server) made.remoteEndpoint = *server;
    made.result = result;
    made.reason = record->reason;
    made.hasCriteria = record->hasCriteria;
    made.adjusted = adjusted;
    made.matchKind = record->matchKind;
    made.profileId = record->swgProfileId;
    made.ruleNameId = policyInternRuleName(record->ruleName);
    made.policyGeneration = policyGeneration();
    std::memcpy(made.applicationGroup, record->applicationGroup.bytes, 16);
    std::memcpy(made.connectorGroup, record->connectorGroup.bytes, 16);
    if (flow) vpn::proxy::flowProxyRecordDnsVerdict(*flow, ifIndex, made, "DnsPolicy", haveName ? name.c_str() : nullptr);
    if (verdict) *verdict = made;
  }
  krv::evt::report(krv::policy::EV_ZAN_POLICY_DNS_VERDICT, kind == kPolicyQueryProbe ? kEvtLevelTrace : kEvtLevelDebug,
                   kPolicyQueryTextBase + kPolicyQueryDns, appName ? appName : u"Unknown", 0u,
                   flags | (answer ? 0x80000000u : 0u), static_cast<uint32_t>(appId), ifIndex,
                   static_cast<uint32_t>(static_cast<uint16_t>((info.m_dnsHeader->id >> 8) | (info.m_dnsHeader->id << 8))), haveName ? name.c_str() : "", client, server,
                   kPolicyResultTextBase + result, record->ruleName[0] ? record->ruleName : u"<default>",
                   dnsGuidText(record->connectorGroup));
  if (flowRecord) heapDelete(flowRecord);
  heapDelete(nameRecord);
  return answer;
}

uint32_t policyCheckDnsQuery(const SilSockAddress* client, const SilSockAddress* server, uint8_t protocol,
                             uint32_t ifIndex, const PacketInfo& packet, uint32_t* flags, uint32_t* result,
                             uint8_t* adjusted, PolicyVerdict* verdict) {
  const uint32_t answer = policyGetDnsVerdict(kPolicyQueryDns, nullptr, 0, client, server, protocol, ifIndex, packet,
                                              flags, result, adjusted, verdict);
  if (answer == 1 && server) dnsSnoopForgetQuery(server);
  return answer;
}
