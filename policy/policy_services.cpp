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

PolicyBlob* policyNextLoaded(PolicyBlob** cursor) {
  if (PolicyEngineServices* s = engine()) return s->policyNextLoaded(cursor);
  if (cursor) *cursor = nullptr;
  return nullptr;
}

void policyRelease(PolicyBlob* image, bool markRemoved) {
  if (PolicyEngineServices* s = engine()) s->policyRelease(image, markRemoved);
}

uint32_t policyLoadBuffer(const uint8_t* buffer, uint64_t length, uint32_t flags) {
  PolicyEngineServices* s = engine();
  return s ? s->policyLoadBuffer(buffer, length, flags) : 0;
}

void policyRemoveById(uint32_t policyType) {
  if (PolicyEngineServices* s = engine()) s->policyRemoveById(policyType);
}

PolicyBlob* policySetDataGatewayPolicy(const char16_t* list, uint32_t policyType, uint32_t action,
                                       const char16_t* name, uint32_t parseFlags) {
  PolicyEngineServices* s = engine();
  return s ? s->policySetDataGatewayPolicy(list, policyType, action, name, parseFlags) : nullptr;
}

void policyClearDataGatewayPolicy(PolicyBlob* image) {
  if (PolicyEngineServices* s = engine()) s->policyClearDataGatewayPolicy(image);
}

uint64_t policyCopyLoadedPolicies(uint8_t* buffer, uint64_t size) {
  PolicyEngineServices* s = engine();
  return s ? s->policyCopyLoadedPolicies(buffer, size) : 0;
}

Status policyListNames(char16_t* buffer, uint32_t units, uint32_t policyType, uint32_t classFlag) {
  if (PolicyEngineServices* s = engine()) return s->policyListNames(buffer, units, policyType, classFlag);
  if (buffer && units) buffer[0] = 0;
  return kStatusSuccess;
}

Status policyGetFeatureFlags(uint32_t* flags, uint32_t policyType, uint32_t classFlag) {
  PolicyEngineServices* s = engine();
  return s ? s->policyGetFeatureFlags(flags, policyType, classFlag) : kStatusNotFound;
}

void policySetUpdateState(uint32_t state) {
  if (PolicyEngineServices* s = engine()) s->policySetUpdateState(state);
}

std::vector<uint8_t> policyParseDocuments(const char* buffer, size_t length) {
  PolicyEngineServices* s = engine();
  return s ? s->policyParseDocuments(buffer, length) : std::vector<uint8_t>();
}

std::vector<uint8_t> buildBuiltinPolicies() {
  PolicyEngineServices* s = engine();
  return s ? s->buildBuiltinPolicies() : std::vector<uint8_t>();
}

Status getConnectorGroupIndex(const Guid& groupId, uint16_t* index, bool log) {
  if (PolicyEngineServices* s = engine()) return s->getConnectorGroupIndex(groupId, index, log);
  if (index) *index = 0;
  return groupId.isNull() || groupId == kFirstHopConnectorGroupId ? kStatusSuccess : kStatusNotFound;
}

Status connectorGroupIndexUpdate(const uint8_t* message, uint32_t length) {
  PolicyEngineServices* s = engine();
  return s ? s->connectorGroupIndexUpdate(message, length) : kStatusSuccess;
}

void connectorGroupIndexClear() {
  if (PolicyEngineServices* s = engine()) s->connectorGroupIndexClear();
}

void policyConditionContextInit(PolicyConditionContext* context, uint32_t flags) {
  if (PolicyEngineServices* s = engine()) return s->policyConditionContextInit(context, flags);
  if (context) std::memset(context, 0, sizeof *context);
}

bool policyRuleMatches(const PolicyBlob* policy, const PolicyRule* rule, const PolicyConditionContext* context,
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
