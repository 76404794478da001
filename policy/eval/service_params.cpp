#include "policy/eval/service_params.h"

#include <cstring>

#include "policy/eval/flow_evaluation.h"
#include "policy/eval/rule_walk.h"
#include "policy/policy_services.h"
#include "provider/session/session_services.h"
#include "runtime/core/heap.h"

namespace {


const PolicyServiceParams& serviceParamsOf(const PolicyTrafficParams& params) {
  return *reinterpret_cast<const PolicyServiceParams*>(reinterpret_cast<const uint8_t*>(&params) +
                                                        offsetof(PolicyTrafficParams, noServiceParams));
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

void policyFindServiceParams(uint32_t, const char16_t* appName, uint64_t, const SilSockAddress* local,
                             const SilSockAddress* remote, uint8_t protocol, uint8_t inbound, uint8_t,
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
      if (params) std::memcpy(params, &block, sizeof block);
      return true;
    }
    return false;
  });
  if (record.name) heapFree(record.name);
}
