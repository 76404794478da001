#include "policy/policy_services.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<PolicyEngineServices*>& installed() {
  static std::atomic<PolicyEngineServices*> services{nullptr};
  return services;
}

PolicyEngineServices* engine() { return installed().load(std::memory_order_acquire); }

}  // namespace

void setPolicyEngineServices(PolicyEngineServices* services) { installed().store(services, std::memory_order_release); }

bool policyNextPolicy(PolicyIterator* iterator) {
  if (PolicyEngineServices* s = engine()) return s->policyNextPolicy(iterator);
  if (iterator) *iterator = PolicyIterator{};
  return false;
}

void policyConditionContextInit(PolicyConditionContext* context, uint32_t flags) {
  if (PolicyEngineServices* s = engine()) return s->policyConditionContextInit(context, flags);
  if (context) std::memset(context, 0, sizeof *context);
}

bool policyRuleMatches(const Policy* policy, const PolicyRule* rule, const PolicyConditionContext* context,
                       uint32_t flags) {
  PolicyEngineServices* s = engine();
  return s && s->policyRuleMatches(policy, rule, context, flags);
}

void policyScheduleEvaluation(uint32_t triggerMask, uint32_t flags) {
  if (PolicyEngineServices* s = engine()) s->policyScheduleEvaluation(triggerMask, flags);
}

bool policyHasTriggers(uint32_t triggerMask) {
  PolicyEngineServices* s = engine();
  return s && s->policyHasTriggers(triggerMask);
}

bool rpcUpdateTriggersOnRPCThread(uint32_t flags) {
  PolicyEngineServices* s = engine();
  return s && s->rpcUpdateTriggersOnRPCThread(flags);
}

uint32_t policyGetUpdateState() {
  PolicyEngineServices* s = engine();
  return s ? s->policyGetUpdateState() : 0;
}

void policySetConnectionState(uint32_t state) {
  if (PolicyEngineServices* s = engine()) s->policySetConnectionState(state);
}

void policyAppendAppGroupRequest(uint8_t* buffer, uint32_t size, uint32_t* offset) {
  if (PolicyEngineServices* s = engine()) s->policyAppendAppGroupRequest(buffer, size, offset);
}
