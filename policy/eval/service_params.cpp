#include "policy/eval/service_params.h"

#include <cstring>

#include "policy/eval/flow_evaluation.h"
#include "policy/eval/flow_verdict.h"
#include "policy/eval/rule_walk.h"
#include "policy/eval/verdict_events.h"
#include "services/policy/policy_services.h"
#include "services/session/session_services.h"
#include "core/heap.h"
#include "base/packet/ip_protocol.h"

namespace {


const PolicyServiceParams& serviceParamsOf(const PolicyTrafficParams& params) {
  return *reinterpret_cast<const PolicyServiceParams*>(reinterpret_cast<const uint8_t*>(&params) +
                                                        offsetof(PolicyTrafficParams, noServiceParams));
}

// The session's defaults for this flow, as the change event compares them.
PolicyServiceParams serviceParamsDefaultsFor(const PolicyServiceParams& action, uint8_t protocol) {
  PolicyServiceParams d{};
  d.isDefault = 0;
  std::memcpy(&d.addressObject, &action.addressObject, 1);
  const bool tcpProxy = clientTcpProxyMode() != 0;
  d.udpForceFlush = (protocol == 6 && tcpProxy) ? action.udpForceFlush : 1;
  d.tcpForceFlush = protocol == 6 ? 0 : action.tcpForceFlush;
  d.expiryTime = clientDatagramExpireTimeMs();
  d.dscpEcn = 0;
  d.qosPriority = clientDefaultDispatchQueue();
  d.fecEnableRtqor = clientDefaultDatagramRtqor();
  if (action.fecEnableRtqor == 0) {
    const size_t from = offsetof(PolicyServiceParams, fecMaxN);
    std::memcpy(reinterpret_cast<uint8_t*>(&d) + from, reinterpret_cast<const uint8_t*>(&action) + from,
                sizeof d - from);
  }
  return d;
}

bool serviceParamsDifferFromDefaults(const PolicyServiceParams& action, uint8_t protocol) {
  const PolicyServiceParams d = serviceParamsDefaultsFor(action, protocol);
  if (protocol == 6 && clientTcpProxyMode() == 0) {
    return action.qosPriority != d.qosPriority || action.tcpForceFlush != 0;
  }
  return std::memcmp(&action, &d, sizeof d) != 0;
}

}  // namespace

void policyInitServiceParams(PolicyServiceParams* params) {
  if (!params) return;
  std::memset(params, 0, sizeof *params);
  params->isDefault = 1;
  params->udpForceFlush = 1;
  params->expiryTime = clientDatagramExpireTimeMs();
  params->qosPriority = 255;
  params->fecEnableRtqor = clientDefaultDatagramRtqor();
}

void policyGetServiceParams(uint32_t pid, const char16_t* appName, uint64_t appId, const SilSockAddress* local,
                            const SilSockAddress* remote, uint8_t protocol, uint8_t inbound, uint8_t logChanges,
                            PolicyServiceParams* params) {
  policyFindServiceParams(pid, appName, appId, local, remote, protocol, protocol == 6 ? inbound : 0, logChanges,
                          params);
  if (params && clientRealtimeOverride()) params->fecEnableRtqor = 0;
}

void policyFindServiceParams(uint32_t pid, const char16_t* appName, uint64_t appId, const SilSockAddress* local,
                             const SilSockAddress* remote, uint8_t protocol, uint8_t inbound, uint8_t logChanges,
                             PolicyServiceParams* params) {
  DnsSnoopResult record;
  std::memset(&record, 0, sizeof record);
  if (remote) dnsSnoopLookupAddress(&record, remote);
  const PolicyNameRecord name{record.name, record.connectorGroupIndex, record.passthrough};
  const char16_t* application = appName ? appName : u"Unknown";
  policyWalkActiveRules([&](const PolicyBlob* image, const PolicyRule& rule) {
    for (const PolicyAction& a : policyArray<PolicyAction>(image, rule.actions)) {
      if (a.kind != kPolicyParamTraffic) continue;
      if (a.code != kPolicyActionServiceParams && a.code != kPolicyActionAllow) continue;
      const auto* traffic = policyRecordAt<PolicyTrafficParams>(image, policyActionU64(a));
      if (!traffic) continue;
      const PolicyServiceParams& block = serviceParamsOf(*traffic);
      if (a.code == kPolicyActionAllow && block.isDefault) continue;
      if (!policyMatchAction(application, local, remote, protocol, name, inbound, image, *traffic, nullptr, nullptr,
                             nullptr)) {
        continue;
      }
      if (logChanges && params && std::memcmp(params, &block, sizeof block) != 0) {
        const SilSockAddress zero{};
        const uint32_t level = serviceParamsDifferFromDefaults(block, protocol) ? kEvtLevelDebug : kEvtLevelTrace;
        krv::evt::report(krv::policy::EV_ZAN_POLICY_CHECK_QZ_WITH_PROTOCOL_2, level, kPolicyQueryTextBase + 5,
                         application, static_cast<uint64_t>(pid), uint64_t{0}, static_cast<uint32_t>(appId), 0u, 0u,
                         0u, ipProtocolName(protocol), local ? local : &zero, remote ? remote : &zero,
                         kPolicyResultTextBase + POLICY_RESULT_ALLOW, policyText16(image, rule.name));
      }
      if (params) std::memcpy(params, &block, sizeof block);
      return true;
    }
    return false;
  });
  if (record.name) heapFree(record.name);
}
