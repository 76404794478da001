#include "policy/eval/flow_evaluation.h"

#include <cstring>
#include <string>

#include "net/roam/roam_queries.h"
#include "policy/store/address_list_match.h"
#include "policy/store/policy_match.h"
#include "policy/store/policy_store.h"
#include "provider/session/session_services.h"
#include "provider/session/snapshot/engine_connection_info.h"
#include "runtime/core/heap.h"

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

class FlowEvaluation {
 public:
  FlowEvaluation(const char16_t* appName, const SilSockAddress* local, const SilSockAddress* remote, uint32_t ifIndex,
                 uint8_t inboundTcp, uint8_t* adjusted, uint8_t protocol, uint8_t final, PolicyDecision* decision)
      : appName_(appName ? appName : u"<unknown>"),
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
  int32_t walk();
  int32_t takeAction(const PolicyBlob* image, const PolicyRule& rule, const PolicyAction& action,
                     const PolicyTrafficParams& params, bool tunnelMark, bool passthroughMark);
  int32_t defaultDecision();
  uint32_t adjust(uint32_t result);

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

uint32_t FlowEvaluation::preChecks(PolicyDecision* working) {
  PolicyDecision* saved = decision_;
  decision_ = working;
  uint32_t result = 0;
  const uint16_t family = flowFamily(remote_);
  if (clientDisableEncryptedDns() != 0 && (family == kSilFamilyIpv4 || family == kSilFamilyIpv6) &&
      silNetPort(remote_) == 853 && !inboundTcp_) {
    modifier(u" (mod: encrypted DNS block)", kPolicyReasonEncryptedDns);
    if (working) working->hasCriteria = 1;
    *adjusted_ = 1;
    result = POLICY_RESULT_BLOCKED;
  } else if (isBypassActive()) {
    result = POLICY_RESULT_PASSTHRU;
  }
  decision_ = saved;
  return result;
}

int32_t FlowEvaluation::takeAction(const PolicyBlob* image, const PolicyRule& rule, const PolicyAction& action,
                                   const PolicyTrafficParams& params, bool tunnelMark, bool passthroughMark) {
  int32_t code = static_cast<int32_t>(action.code);
  const uint32_t type = image->policyType;
  *adjusted_ = (type == 1 || type == 2 || type == 5) ? 1 : 0;
  enum class WebGateway { None, Profile, BlockQuic, Fallback } swg = WebGateway::None;
  if (code == kPolicyActionSwg) {
    // The browsers and ports of the web gateway are not known yet: a swg
    // action applies to other applications through its fallback only.
    swg = WebGateway::Fallback;
  }
  if (!decision_) return swg == WebGateway::Fallback ? static_cast<int32_t>(params.swgFallback) : code;
  if (!tunnelMark && !passthroughMark && params.balloonPresent) {
    decision_->notify = 1;
    decision_->once = params.balloonOnce ? 1 : 0;
    const std::u16string message(policyText16(image, params.balloonMessage));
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
  if ((code == kPolicyActionAllow || code == kPolicyActionSwg) && !isPolicyBypassOverridden()) {
    uint16_t index = 0;
    if (failed(getConnectorGroupIndex(decision_->connectorGroup, &index, true))) {
      policyAppendModifier(decision_, u" (mod: connector table entry unavailable)");
      swg = WebGateway::None;
      code = kPolicyActionBlock;
    }
  }
  decision_->swgProfileId = 0;
  if (swg == WebGateway::Fallback) {
    code = static_cast<int32_t>(params.swgFallback);
    policyAppendModifier(decision_, u" (mod: SWG fallback)");
  }
  return code;
}

int32_t FlowEvaluation::walk() {
  uint32_t priority = 0;
  for (;;) {
    uint32_t next = kFlowPriorityNone;
    PolicyBlob* cursor = nullptr;
    while (PolicyBlob* image = policyNextLoaded(&cursor)) {
      for (const PolicyRule& rule : policyArray<PolicyRule>(image, image->rules)) {
        if (rule.priority != priority) {
          if (rule.priority > priority && rule.priority < next) next = rule.priority;
          continue;
        }
        if (policyWordLoad(rule.active) == 0) continue;
        bool tunnelMark = false;
        bool passthroughMark = false;
        for (const PolicyAction& a : policyArray<PolicyAction>(image, rule.actions)) {
          if (a.code < kPolicyActionBlock || a.code > kPolicyActionAllowThru || a.kind != kPolicyParamTraffic) continue;
          const auto* params = policyRecordAt<PolicyTrafficParams>(image, policyActionU64(a));
          if (!params) continue;
          if (decision_) decision_->groupMatched = 0;
          uint8_t provisional = 0;
          const bool applies =
              policyMatchAction(appName_, local_, remote_, protocol_, name_, inboundTcp_, image, *params,
                                decision_ ? &decision_->reputation : nullptr, &provisional, decision_);
          if (!applies) {
            if (!final_ && provisional) {
              policyRelease(image, false);
              return kPolicyActionPending;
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
          if (a.code == kPolicyActionSwg && (protocol_ != 6 && protocol_ != 17)) continue;
          if (a.code == kPolicyActionSwg && params->swgFallback == 0) continue;  // not a browser, no fallback
          if (a.code == kPolicyActionSwg && params->swgFallback == kPolicyActionSwg) continue;  // no gateway port
          const int32_t code = takeAction(image, rule, a, *params, tunnelMark, passthroughMark);
          policyRelease(image, false);
          return code;
        }
      }
    }
    if (next == kFlowPriorityNone) return 0;
    priority = next;
  }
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
  // The name record of the remote address.
  if (remote_) {
    DnsSnoopResult record;
    dnsSnoopLookupAddress(&record, remote_);
    nameOwned_ = record.name;
    name_ = PolicyNameRecord{record.name, record.connectorGroupIndex, record.passthrough};
  }
  int32_t code = walk();
  if (code == 0) code = defaultDecision();
  if (nameOwned_) heapFree(nameOwned_);
  uint32_t result = policyActionResult(code);
  if (result != POLICY_RESULT_PENDING) result = adjust(result);

  uint32_t final = result;
  if (pre != 0) {
    final = pre;
    if (decision_ && working) *decision_ = *working;
  }
  if (working) heapDelete(working);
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
                       const PolicyTrafficParams& params, ReputationSnapshot*, uint8_t* provisional,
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
  // Reputation lists: the reputation of the destination's names is not
  // consulted here yet, so such an action does not apply.
  if (provisional) *provisional = 0;
  return false;
}

uint32_t policyEvaluateFlow(uint32_t, const char16_t* appName, uint64_t, const SilSockAddress* local,
                            const SilSockAddress* remote, uint32_t ifIndex, uint8_t inboundTcp, uint8_t* adjusted,
                            uint8_t protocol, uint8_t final, PolicyDecision* decision) {
  FlowEvaluation evaluation(appName, local, remote, ifIndex, inboundTcp, adjusted, protocol, final, decision);
  return evaluation.run();
}
