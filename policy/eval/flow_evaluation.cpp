#include "policy/eval/flow_evaluation.h"

#include <cstring>
#include <string>

#include "net/roam/roam_queries.h"
#include "net/packet/dns_name.h"
#include "net/packet/dns_parser.h"
#include "policy/eval/dns_verdict.h"
#include "policy/eval/flow_verdict.h"
#include "policy/eval/rule_walk.h"
#include "policy/dns/dns_snoop.h"
#include "policy/dns/reputation_cache.h"
#include "policy/store/address_list_match.h"
#include "policy/store/policy_match.h"
#include "policy/store/policy_store.h"
#include "services/session/session_services.h"
#include "session/snapshot/engine_connection_info.h"
#include "core/heap.h"

namespace {

constexpr uint32_t kFlowPriorityNone = 0xFFFFFFFF;

uint16_t flowFamily(const SilSockAddress* a) { return a ? silFamily(*a) : kSilFamilyNone; }

bool flowIsDnsDestination(const SilSockAddress* a) {
  const uint16_t family = flowFamily(a);
  return (family == kSilFamilyIpv4 || family == kSilFamilyIpv6) && silNetPort(a) == 53;
}

bool flowIsLoopback(const SilSockAddress* a) {
  const uint16_t family = flowFamily(a);
  if (family == kSilFamilyIpv4) return a->m_address.ipv4.addr_b[0] == 127;
  if (family != kSilFamilyIpv6) return false;
  static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a->m_address.ipv6.addr, kLoopback6, 16) == 0;
}

bool flowIsIpv4Broadcast(const SilSockAddress* a) {
  return flowFamily(a) == kSilFamilyIpv4 && a->m_address.ipv4.addr == 0xFFFFFFFF;
}

// An IPv4-mapped IPv6 endpoint becomes the IPv4 endpoint with the same port.
bool flowUnmap(const SilSockAddress* in, SilSockAddress* out) {
  if (flowFamily(in) != kSilFamilyIpv6) return false;
  const uint8_t* b = in->m_address.ipv6.addr;
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kPrefix, 12) != 0) return false;
  *out = SilSockAddress{};
  out->m_address.ipv4.addr_family = kSilFamilyIpv4;
  out->m_address.ipv4.port = in->m_address.ipv6.port;  // network order
  std::memcpy(out->m_address.ipv4.addr_b, b + 12, 4);
  return true;
}

// Unbound: absent, family 0, 0.0.0.0, 255.255.255.255, 127/8, :: (scope 0), ::1.
bool flowIsUnbound(const SilSockAddress* a) {
  const uint16_t family = flowFamily(a);
  if (family == kSilFamilyNone) return true;
  return silAddressIsUnspecified(a) || flowIsIpv4Broadcast(a) || flowIsLoopback(a);
}

// What a swg action that is taken does besides allowing.
enum class WebGatewayStep { None, Profile, BlockQuic, Fallback };

class FlowEvaluation {
 public:
  FlowEvaluation(uint32_t kind, const char16_t* appName, uint64_t appId, const SilSockAddress* local, const SilSockAddress* remote, uint32_t ifIndex,
                 uint8_t inboundTcp, uint8_t* adjusted, uint8_t protocol, uint8_t final, PolicyDecision* decision)
      : kind_(kind),
        appNameArg_(appName),
        appId_(appId),
        appName_(appName ? appName : u"<unknown>"),
        local_(local),
        remote_(remote),
        ifIndex_(ifIndex),
        inboundTcp_(inboundTcp),
        adjusted_(adjusted ? adjusted : &adjustedSink_),
        protocol_(protocol),
        final_(final),
        decision_(decision) {}

  uint32_t run();

 private:
  void modifier(const char16_t* text, uint32_t reason) {
    policyAppendModifier(decision_, text);
    if (decision_) decision_->reason = reason;
  }
  uint32_t preChecks(PolicyDecision* working);
  uint32_t tcpDnsCheck(PolicyDecision* working);
  uint32_t reputationCheck(PolicyDecision* working, bool* decided);
  int32_t walk();
  bool webGatewayTaken(const PolicyTrafficParams& params, WebGatewayStep* step) const;
  int32_t takeAction(const PolicyBlob* image, const PolicyRule& rule, const PolicyAction& action,
                     const PolicyTrafficParams& params, WebGatewayStep swg, bool tunnelMark, bool passthroughMark);
  int32_t defaultDecision();
  uint32_t adjust(uint32_t result);

  uint32_t kind_;
  const char16_t* appNameArg_;
  uint64_t appId_;
  const char16_t* appName_;
  const SilSockAddress* local_;
  const SilSockAddress* remote_;
  SilSockAddress localStore_{};
  SilSockAddress remoteStore_{};
  uint32_t ifIndex_;
  uint8_t inboundTcp_;
  uint8_t adjustedSink_ = 0;
  uint8_t* adjusted_;
  uint8_t protocol_;
  uint8_t final_;
  PolicyDecision* decision_;
  PolicyNameRecord name_{nullptr, 0, 0};
  char* nameOwned_ = nullptr;
};

uint32_t FlowEvaluation::tcpDnsCheck(PolicyDecision* working) {
  char name[256];
  uint8_t truncated = 0;
  if (failed(dnsSnoopGetQueryName(remote_, name, sizeof name, &truncated)) || !truncated || name[0] == 0) return 0;
  DnsQueryMessage query;
  if (failed(dnsBuildQuery(query, name, 1))) return 0;
  DnsPacketInfo packet;
  packetInfoInitFromBuffer(packet, query.message, query.length, kIfTypeOther);
  uint32_t flags = 0, result = 0;
  const uint32_t ifIndex = ifIndex_ != 0 ? ifIndex_ : clientVirtualAdapterIndex();
  policyGetDnsVerdict(kPolicyQueryProbe, appNameArg_, appId_, local_, remote_, 6, ifIndex, packet, &flags, &result,
                      adjusted_, nullptr);
  if (result != 0 && working) {
    policyAppendModifier(working, u" (mod: TCP DNS)");
    working->reason = kPolicyReasonTcpDns;
    working->hasCriteria = 1;
  }
  return result;
}

uint32_t FlowEvaluation::reputationCheck(PolicyDecision* working, bool* decided) {
  *decided = false;
  ReputationSnapshot snapshot{};
  const Status s = reputationOfAddress(remote_, 0, &snapshot);
  if (s == kReputationPending || s == kReputationOverdue) {
    if (final_) return 0;
    *decided = true;
    return POLICY_RESULT_PENDING;
  }
  if (failed(s) || s != kStatusSuccess || snapshot.risk == 0) return 0;
  if (working) working->reputation = snapshot;
  const uint32_t level = reputationSettings().blockLevel;
  const bool blocked = snapshot.risk >= 1 && snapshot.risk <= level;
  ReputationSnapshot logged{};
  reputationOfAddress(remote_, blocked ? 8 : 16, &logged);
  if (!blocked) return 0;
  if (working) {
    policyAppendModifier(working, u" (mod: reputation block)");
    working->reason = kPolicyReasonReputationBlock;
    working->matchKind = kPolicyMatchReputation;
    working->hasCriteria = 1;
  }
  *decided = true;
  return POLICY_RESULT_BLOCKED;
}

uint32_t FlowEvaluation::preChecks(PolicyDecision* working) {
  const uint16_t family = flowFamily(remote_);
  const bool ipRemote = family == kSilFamilyIpv4 || family == kSilFamilyIpv6;
  if (protocol_ == 6 && ipRemote && silNetPort(remote_) == 53 && !inboundTcp_ && kind_ != kPolicyQueryDns) {
    const uint32_t result = tcpDnsCheck(working);
    if (result != 0) return result;
  }
  if (clientDisableEncryptedDns() != 0 && ipRemote && silNetPort(remote_) == 853 && !inboundTcp_) {
    if (working) {
      policyAppendModifier(working, u" (mod: encrypted DNS block)");
      working->reason = kPolicyReasonEncryptedDns;
      working->hasCriteria = 1;
    }
    *adjusted_ = 1;
    return POLICY_RESULT_BLOCKED;
  }
  if (reputationSettings().blockLevel != 0 && remote_ && !inboundTcp_ && !flowIsDnsDestination(remote_)) {
    bool decided = false;
    const uint32_t result = reputationCheck(working, &decided);
    if (decided) return result;
  }
  return isBypassActive() ? POLICY_RESULT_PASSTHRU : POLICY_RESULT_UNDEFINED;
}

bool FlowEvaluation::webGatewayTaken(const PolicyTrafficParams& params, WebGatewayStep* step) const {
  if (protocol_ != 6 && protocol_ != 17) return false;
  const bool gatewayPort = remote_ && webGatewayIsPort(remote_->m_address.ipv4.port);
  const WebGatewayStep byProtocol = protocol_ == 6 ? WebGatewayStep::Profile : WebGatewayStep::BlockQuic;
  if (webGatewayIsBrowser(appNameArg_)) {
    if (protocol_ == 17 && !gatewayPort) return false;
    *step = byProtocol;
    return true;
  }
  if (params.swgFallback == 0) return false;
  if (params.swgFallback == kPolicyActionSwg) {
    if (!gatewayPort) return false;
    *step = byProtocol;
    return true;
  }
  *step = WebGatewayStep::Fallback;
  return true;
}

int32_t FlowEvaluation::takeAction(const PolicyBlob* image, const PolicyRule& rule, const PolicyAction& action,
                                   const PolicyTrafficParams& params, WebGatewayStep swg, bool tunnelMark,
                                   bool passthroughMark) {
  int32_t code = static_cast<int32_t>(action.code);
  const uint32_t type = image->policyType;
  *adjusted_ = (type == 1 || type == 2 || type == 5) ? 1 : 0;
  if (!decision_) return code;
  if (!tunnelMark && !passthroughMark && params.balloonPresent) {
    decision_->notify = 1;
    decision_->once = params.balloonOnce ? 1 : 0;
    const std::u16string_view message = policyText16(image, params.balloonMessage);
    std::memset(decision_->message, 0, sizeof decision_->message);
    std::memcpy(decision_->message, message.data(),
                std::min(message.size(), std::size(decision_->message) - 1) * sizeof(char16_t));
  }
  decision_->matched = 1;
  std::memset(decision_->ruleName, 0, sizeof decision_->ruleName);
  const std::u16string_view ruleName = policyText16(image, rule.name);
  std::memcpy(decision_->ruleName, ruleName.data(),
              std::min(ruleName.size(), std::size(decision_->ruleName) - 1) * sizeof(char16_t));
  decision_->hasCriteria = !(params.include.count == 0 && params.applications.count == 0 &&
                             params.appGroup.isNull() && params.risks.count == 0 && params.categories.count == 0 &&
                             params.categoryGroups.count == 0);
  // Consistency of the flow with the name it was resolved under.
  const bool ztna = ztnaModeEnabled();
  const bool overridden = isPolicyBypassOverridden();
  const bool named = name_.name != nullptr && name_.name[0] != 0;
  if ((code == kPolicyActionAllow || code == kPolicyActionSwg) && !overridden) {
    uint16_t index = 0;
    if (failed(getConnectorGroupIndex(decision_->connectorGroup, &index, true))) {
      policyAppendModifier(decision_, u" (mod: connector table entry unavailable)");
      swg = WebGatewayStep::None;
      code = kPolicyActionBlock;
    } else if (ztna && !decision_->groupMatched && named) {
      const char16_t* mismatch = nullptr;
      if (name_.passthrough) {
        mismatch = u" (mod: name-flow mismatch - passthru)";
      } else if (name_.connectorGroupIndex != index) {
        mismatch = u" (mod: name-flow mismatch - connector)";
      }
      if (mismatch) {
        policyAppendModifier(decision_, mismatch);
        swg = WebGatewayStep::None;
        code = kPolicyActionBlock;
      }
    }
  } else if (ztna && (code == kPolicyActionPassthru || overridden)) {
    if (named && !name_.passthrough) {
      policyAppendModifier(decision_, u" (mod: name-flow mismatch - passthru)");
      decision_->swgProfileId = 0;
      code = kPolicyActionBlock;
    }
    swg = WebGatewayStep::None;
  }
  decision_->swgProfileId = 0;
  switch (swg) {
    case WebGatewayStep::BlockQuic:
      policyAppendModifier(decision_, u" (mod: block QUIC)");
      code = kPolicyActionBlock;
      *adjusted_ = 1;
      decision_->hasCriteria = 0;
      break;
    case WebGatewayStep::Fallback:
      code = static_cast<int32_t>(params.swgFallback);
      policyAppendModifier(decision_, u" (mod: SWG fallback)");
      break;
    case WebGatewayStep::Profile: {
      const std::u16string_view profile = policyText16(image, params.swgProfile);
      if (profile.empty()) break;
      decision_->swgProfileId = policyInternProfileName(profile);
      if (decision_->swgProfileId != 0) {
        const std::u16string text = u" (mod: SWG profile: " + std::u16string(profile) + u")";
        policyAppendModifier(decision_, text.c_str());
      }
      break;
    }
    case WebGatewayStep::None:
      break;
  }
  return code;
}

int32_t FlowEvaluation::walk() {
  int32_t code = 0;
  policyWalkActiveRules([&](const PolicyBlob* image, const PolicyRule& rule) {
    bool tunnelMark = false;
    bool passthroughMark = false;
    for (const PolicyAction& a : policyArray<PolicyAction>(image, rule.actions)) {
      if (a.code < kPolicyActionBlock || a.code > kPolicyActionAllowThru || a.kind != kPolicyParamTraffic) continue;
      const auto* params = policyRecordAt<PolicyTrafficParams>(image, policyActionU64(a));
      if (!params) continue;
      if (decision_) decision_->groupMatched = 0;
      uint8_t provisional = 0;
      const bool applies = policyMatchAction(appName_, local_, remote_, protocol_, name_, inboundTcp_, image, *params,
                                             decision_ ? &decision_->reputation : nullptr, &provisional, decision_);
      if (!applies) {
        if (!final_ && provisional) {
          code = kPolicyActionPending;
          return true;
        }
        if (!remote_ &&
            (params->include.count == 0 ||
             policyMatchAddressList(local_, nullptr, protocol_, nullptr, false, image, params->include, nullptr))) {
          if (a.code == kPolicyActionAllow || a.code == kPolicyActionSwg || a.code == kPolicyActionAllowThru) {
            tunnelMark = true;
          }
          if (a.code == kPolicyActionPassthru || a.code == kPolicyActionAllowThru) passthroughMark = true;
        }
        continue;
      }
      WebGatewayStep swg = WebGatewayStep::None;
      if (a.code == kPolicyActionSwg && !webGatewayTaken(*params, &swg)) continue;
      code = takeAction(image, rule, a, *params, swg, tunnelMark, passthroughMark);
      return true;
    }
    return false;
  });
  return code;
}

int32_t FlowEvaluation::defaultDecision() {
  const bool exempt = !remote_ || vpnGetConnectionState() == kVpnConnected || isBypassTraffic() ||
                      flowIsLoopback(local_) || flowIsLoopback(remote_) ||
                      roamIsLocalNetworkDestination(local_, remote_, ifIndex_, nullptr);
  if (exempt) {
    if (clientNeverConnected()) {
      modifier(u" (mod: client never connected)", kPolicyReasonNeverConnected);
      *adjusted_ = 1;
      return kPolicyActionPassthru;
    }
    return kPolicyActionAllow;
  }
  modifier(u" (mod: client not connected)", kPolicyReasonNotConnected);
  *adjusted_ = 1;
  return kPolicyActionBlock;
}

uint32_t FlowEvaluation::adjust(uint32_t result) {
  const uint32_t before = result;
  // Local network.
  if (result == POLICY_RESULT_ALLOW &&
      !(decision_ && decision_->matched && decision_->hasCriteria && flowIsDnsDestination(remote_))) {
    uint8_t mark = 0;
    if (roamIsLocalNetworkDestination(local_, remote_, ifIndex_, &mark)) {
      result = (!remote_ && (!local_ || silAddressIsUnspecified(local_))) ? POLICY_RESULT_ALLOW_N_PASSTHRU
                                                                          : POLICY_RESULT_PASSTHRU;
      if (decision_) decision_->localNet = 1;
      modifier(u" (mod: local net)", kPolicyReasonLocalNet);
    }
  }
  // Bind adapter.
  {
    const uint32_t in = result;
    if (flowIsUnbound(local_)) {
      if (result == POLICY_RESULT_ALLOW && !isBypassTraffic() &&
          !(ifIndex_ != 0 && ifIndex_ == clientVirtualAdapterIndex())) {
        result = POLICY_RESULT_KILL;
      }
    } else if (!vpnIsVirtualAddress(local_)) {
      if (result == POLICY_RESULT_ALLOW_N_PASSTHRU) {
        result = POLICY_RESULT_PASSTHRU;
      } else if (result == POLICY_RESULT_ALLOW && !isBypassTraffic()) {
        result = remote_ ? POLICY_RESULT_KILL : POLICY_RESULT_PASSTHRU;
      }
    } else if (!remote_ || result == POLICY_RESULT_ALLOW_N_PASSTHRU) {
      result = POLICY_RESULT_ALLOW;
    } else if (result == POLICY_RESULT_PASSTHRU_BY_ROUTE) {
      if (isPerAppVpnActive() != 0) {
        modifier(u" (mod: bind allow vip per-app)", kPolicyReasonBindAllowVipPerApp);
        result = POLICY_RESULT_ALLOW;
      } else if (clientIsTunnelDnsServer(remote_)) {
        modifier(u" (mod: bind allow vip dns)", kPolicyReasonBindAllowVipDns);
        result = POLICY_RESULT_ALLOW;
      } else {
        modifier(u" (mod: bind passthru vip)", kPolicyReasonBindPassthruVip);
        result = POLICY_RESULT_KILL;
      }
    }
    if (result != in && in != POLICY_RESULT_PASSTHRU_BY_ROUTE) modifier(u" (mod: bind adapter)", kPolicyReasonBindAdapter);
    if (result != in && decision_) decision_->localNet = 0;
  }
  // IPv6.
  if (result == POLICY_RESULT_ALLOW && flowFamily(remote_) == kSilFamilyIpv6 && !isPolicyBypassOverridden() &&
      !(protocol_ == 17 && silNetPort(remote_) == 53)) {
    SilAddress v6{};
    if (failed(vpnGetVirtualAddress(kSilFamilyIpv6, &v6, 0))) {
      result = POLICY_RESULT_BLOCKED;
      modifier(u" (mod: block ipv6)", kPolicyReasonBlockIpv6);
      if (decision_) decision_->hasCriteria = 0, decision_->localNet = 0;
    }
  }
  // Tunnel DNS server.
  if (result == POLICY_RESULT_BLOCKED && flowIsDnsDestination(remote_) && vpnGetConnectionState() == kVpnConnected &&
      !isBypassTraffic() && clientIsTunnelDnsServer(remote_) &&
      !(decision_ && decision_->matchKind == kPolicyMatchApplication)) {
    result = POLICY_RESULT_ALLOW;
    modifier(u" (mod: unblock vip dns)", kPolicyReasonUnblockVipDns);
  }
  // Loopback.
  if (flowIsLoopback(remote_) || flowIsLoopback(local_)) {
    if (result != POLICY_RESULT_LOOPBACK) {
      result = POLICY_RESULT_LOOPBACK;
      modifier(u" (mod: loopback)", kPolicyReasonLoopback);
    }
  } else if (local_ && !remote_ && silAddressIsUnspecified(local_) &&
             (result == POLICY_RESULT_BLOCKED || result == POLICY_RESULT_KILL)) {
    result = POLICY_RESULT_PASSTHRU;
    modifier(u" (mod: loopback)", kPolicyReasonLoopback);
  }
  // Multicast and broadcast.
  if ((result == POLICY_RESULT_ALLOW || result == POLICY_RESULT_ALLOW_N_PASSTHRU) && remote_) {
    const ProxyMulticastSettings multicast = proxyMulticastSettings();
    const uint16_t family = flowFamily(remote_);
    const uint8_t* b4 = remote_->m_address.ipv4.addr_b;
    const uint8_t* b6 = remote_->m_address.ipv6.addr;
    const bool linkLocal = (family == kSilFamilyIpv4 &&
                            (b4[0] == 224 || (b4[0] == 239 && b4[1] == 255 && b4[2] == 255 && b4[3] == 250))) ||
                           (family == kSilFamilyIpv6 && b6[0] == 0xFF && b6[1] == 0x02);
    const bool anyMulticast =
        (family == kSilFamilyIpv4 && (b4[0] & 0xF0) == 224) || (family == kSilFamilyIpv6 && b6[0] == 0xFF);
    const auto block = [&](const char16_t* text, uint32_t reason) {
      result = POLICY_RESULT_BLOCKED;
      modifier(text, reason);
      if (decision_) decision_->eventLevel = 16;
    };
    if (linkLocal && !multicast.linkLocalMulticastAllowed) {
      block(u" (mod: block link-local multicast)", kPolicyReasonLinkLocalMulticast);
    } else if (anyMulticast && !multicast.multicastEnabled) {
      block(u" (mod: block multicast)", kPolicyReasonMulticast);
    } else if (flowIsIpv4Broadcast(remote_)) {
      block(u" (mod: block broadcast)", kPolicyReasonBroadcast);
    }
  }
  if (decision_ && result != before) {
    *adjusted_ = 1;
    decision_->notify = 0;
  } else if (decision_ && decision_->notify) {
    // The application's one-time notification: a once-only balloon is shown
    // while the application still has it.
    if (appTableTestAndClearNew(appId_) == 0 && decision_->once) decision_->notify = 0;
  }
  return result;
}

uint32_t FlowEvaluation::run() {
  // Input normalisation.
  if (flowUnmap(remote_, &remoteStore_)) {
    remote_ = &remoteStore_;
    if (flowFamily(local_) == kSilFamilyIpv6 && silAddressIsUnspecified(local_)) {
      localStore_ = SilSockAddress{};
      localStore_.m_address.ipv4.addr_family = kSilFamilyIpv4;
      localStore_.m_address.ipv4.port = local_->m_address.ipv6.port;
      local_ = &localStore_;
    }
  }
  if (local_ != &localStore_ && flowUnmap(local_, &localStore_)) local_ = &localStore_;
  policyInitDecision(decision_);
  auto* working = heapNew<PolicyDecision>(fastHeap(), 0);
  policyInitDecision(working);

  const uint32_t pre = preChecks(working);
  const uint8_t preAdjusted = *adjusted_;
  // The name record of the remote address.
  if (remote_) {
    DnsSnoopResult record;
    dnsSnoopLookupAddress(&record, remote_);
    nameOwned_ = record.name;
    name_ = PolicyNameRecord{record.name, record.connectorGroupIndex, record.passthrough};
  }
  int32_t code = 0;
  const bool named = name_.name != nullptr && name_.name[0] != 0;
  if (ztnaModeEnabled() && !named && remote_ && sessionIsZtnaMappedAddress(remote_)) {
    // A zero-trust address nobody resolved: a spoofed answer.
    if (decision_) {
      std::memset(decision_->ruleName, 0, sizeof decision_->ruleName);
      policyAppendModifier(decision_, u"block ztna spoof dns");
    }
    code = kPolicyActionBlock;
  } else {
    code = walk();
    if (code == 0) code = defaultDecision();
  }
  if (nameOwned_) heapFree(nameOwned_);
  uint32_t result = policyActionResult(code);
  if (result != POLICY_RESULT_PENDING) result = adjust(result);

  uint32_t final = result;
  if (pre != 0) {
    // The pre-check decides, with its own record and adjusted flag.
    final = pre;
    *adjusted_ = preAdjusted;
    if (decision_ && working) *decision_ = *working;
  }
  if (working) heapDelete(working);
  // The destination's reputation for the decision's record, when collected.
  if (decision_ && remote_ && decision_->reputation.risk == 0 && reputationIsActive() &&
      reputationSettings().collectReputation != 0) {
    reputationOfAddress(remote_, 0, &decision_->reputation);
  }
  if (final == POLICY_RESULT_ALLOW && isPolicyBypassOverridden()) final = POLICY_RESULT_PASSTHRU;
  return final;
}

}  // namespace

uint32_t policyActionResult(int32_t actionCode) {
  switch (actionCode) {
    case kPolicyActionPending:
      return POLICY_RESULT_PENDING;
    case kPolicyActionBlock:
      return POLICY_RESULT_BLOCKED;
    case kPolicyActionDisconnect:
      return POLICY_RESULT_KILL;
    case kPolicyActionPassthru:
      return POLICY_RESULT_PASSTHRU;
    case kPolicyActionPassthruByRoute:
      return POLICY_RESULT_PASSTHRU_BY_ROUTE;
    case kPolicyActionAllowThru:
      return POLICY_RESULT_ALLOW_N_PASSTHRU;
    default:
      return POLICY_RESULT_ALLOW;
  }
}

void policyAppendModifier(PolicyDecision* decision, const char16_t* text) {
  if (!decision || !text) return;
  const size_t capacity = std::size(decision->ruleName) - 1;
  size_t at = 0;
  while (at < capacity && decision->ruleName[at] != 0) ++at;
  for (; *text && at < capacity; ++text) decision->ruleName[at++] = *text;
  decision->ruleName[at] = 0;
}

bool policyMatchAction(const char16_t* appName, const SilSockAddress* local, const SilSockAddress* remote,
                       uint8_t protocol, const PolicyNameRecord& name, uint8_t, const PolicyBlob* image,
                       const PolicyTrafficParams& params, ReputationSnapshot* reputation, uint8_t* provisional,
                       PolicyDecision* decision) {
  if (params.applications.count != 0 &&
      !policyMatchApplication(appName ? std::u16string_view(appName) : std::u16string_view(u"<unknown>"), image,
                              params, decision)) {
    return false;
  }
  if (params.include.count != 0 &&
      !policyMatchAddressList(local, remote, protocol, name.name, false, image, params.include, decision)) {
    return false;
  }
  if (params.exclude.count != 0 &&
      policyMatchAddressList(local, remote, protocol, name.name, false, image, params.exclude, nullptr)) {
    return false;
  }
  if (!params.appGroup.isNull()) {
    const PolicyAppGroup* group = policyFindAppGroup(image, params.appGroup);
    if (!group) return false;
    if (group->defaultFlag == 0) {
      bool any = false;
      for (const PolicyAppSegment& s : policyArray<PolicyAppSegment>(image, group->segments)) {
        PolicyAddressPair pair{};
        pair.remote = s.address;
        pair.protocol = static_cast<uint8_t>(s.protocol);
        if (policyMatchAddressPair(local, remote, protocol, name.name, false, image, pair, decision)) {
          any = true;
          break;
        }
      }
      if (!any) return false;
    }
    if (decision) {
      decision->applicationGroup = group->id;
      decision->connectorGroup = group->connectorGroup;
    }
  }
  if (params.risks.count == 0 && params.categories.count == 0 && params.categoryGroups.count == 0) return true;
  if (provisional) *provisional = 0;
  if (!remote) return false;
  const std::span<const uint32_t> risks = policyArray<uint32_t>(image, params.risks);
  const std::span<const uint32_t> categories = policyArray<uint32_t>(image, params.categories);
  const std::span<const uint32_t> groups = policyArray<uint32_t>(image, params.categoryGroups);
  krv::policy::ReputationMatch match;
  match.risks = risks.data();
  match.riskCount = static_cast<uint32_t>(risks.size());
  match.categories = categories.data();
  match.categoryCount = static_cast<uint32_t>(categories.size());
  match.categoryGroups = groups.data();
  match.categoryGroupCount = static_cast<uint32_t>(groups.size());
  match.snapshot = reputation;
  if (failed(krv::policy::dnsSnoopMatchReputation(remote, &match))) return false;
  if (!match.matched) {
    if (match.pending && provisional) *provisional = 1;
    return false;
  }
  if (decision) decision->matchKind = kPolicyMatchReputation;
  return true;
}

uint32_t policyEvaluateFlow(uint32_t kind, const char16_t* appName, uint64_t appId, const SilSockAddress* local,
                            const SilSockAddress* remote, uint32_t ifIndex, uint8_t inboundTcp, uint8_t* adjusted,
                            uint8_t protocol, uint8_t final, PolicyDecision* decision) {
  FlowEvaluation evaluation(kind, appName, appId, local, remote, ifIndex, inboundTcp, adjusted, protocol, final, decision);
  return evaluation.run();
}
