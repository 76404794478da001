#include "policy/eval/service_params.h"

#include <cstring>

#include "policy/eval/flow_evaluation.h"
#include "policy/policy_services.h"
#include "provider/session/session_services.h"
#include "runtime/core/heap.h"

namespace {

constexpr uint32_t kServiceParamsPriorityNone = 0xFFFFFFFF;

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
  uint32_t priority = 0;
  bool done = false;
  while (!done) {
    uint32_t next = kServiceParamsPriorityNone;
    PolicyBlob* cursor = nullptr;
    while (!done) {
      PolicyBlob* image = policyNextLoaded(&cursor);
      if (!image) break;
      for (const PolicyRule& rule : policyArray<PolicyRule>(image, image->rules)) {
        if (done) break;
        if (rule.priority != priority) {
          if (rule.priority > priority && rule.priority < next) next = rule.priority;
          continue;
        }
        if (policyWordLoad(rule.active) == 0) continue;
        for (const PolicyAction& a : policyArray<PolicyAction>(image, rule.actions)) {
          if (a.kind != kPolicyParamTraffic) continue;
          if (a.code != kPolicyActionServiceParams && a.code != kPolicyActionAllow) continue;
          const auto* traffic = policyRecordAt<PolicyTrafficParams>(image, policyActionU64(a));
          if (!traffic) continue;
          const PolicyServiceParams& block = serviceParamsOf(*traffic);
          if (a.code == kPolicyActionAllow && block.isDefault) continue;
          if (!policyMatchAction(application, local, remote, protocol, name, inbound, image, *traffic, nullptr,
                                 nullptr, nullptr)) {
            continue;
          }
          if (params) std::memcpy(params, &block, sizeof block);
          done = true;
          break;
        }
      }
      if (done) policyRelease(image, false);
    }
    if (done || next == kServiceParamsPriorityNone) break;
    priority = next;
  }
  if (record.name) heapFree(record.name);
}
