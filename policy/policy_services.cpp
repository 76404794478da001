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

// ============================================================================
// Flow services (see the header): forwarded to the installed services, else
// the stopped engine's answers.
// ============================================================================
namespace {

std::atomic<PolicyFlowServices*>& installedFlowServices() {
  static std::atomic<PolicyFlowServices*> services{nullptr};
  return services;
}

PolicyFlowServices* flowServices() { return installedFlowServices().load(std::memory_order_acquire); }

}  // namespace

void setPolicyFlowServices(PolicyFlowServices* services) {
  installedFlowServices().store(services, std::memory_order_release);
}

uint32_t policyGetFlowVerdict(uint32_t kind, const char16_t* appName, uint64_t pid, uint64_t flowId, uint64_t secondId,
                              const SilSockAddress* local, const SilSockAddress* remote, uint8_t protocol,
                              uint32_t adapterGeneration, uint32_t eventValue, uint8_t passive, uint8_t logDecision,
                              FlowVerdict* verdict, ReputationSnapshot* hostInfo, uint8_t final) {
  if (PolicyFlowServices* s = flowServices()) {
    return s->policyGetFlowVerdict(kind, appName, pid, flowId, secondId, local, remote, protocol, adapterGeneration,
                                   eventValue, passive, logDecision, verdict, hostInfo, final);
  }
  if (verdict) verdict->result = POLICY_RESULT_UNDEFINED;
  if (hostInfo) *hostInfo = ReputationSnapshot{};
  return POLICY_RESULT_UNDEFINED;
}

void policyInitVerdict(PolicyVerdict* verdict) {
  if (PolicyFlowServices* s = flowServices()) return s->policyInitVerdict(verdict);
  if (verdict) std::memset(verdict, 0, sizeof *verdict);
}

void policyFillFlowVerdict(uint32_t flowId, const char16_t* appName, uint64_t pid, const SilSockAddress* local,
                           const SilSockAddress* remote, uint8_t protocol, uint8_t passive, uint8_t flags,
                           PolicyVerdict* verdict) {
  if (PolicyFlowServices* s = flowServices()) {
    s->policyFillFlowVerdict(flowId, appName, pid, local, remote, protocol, passive, flags, verdict);
  }
}

const char16_t* policyGetPolicyName(uint16_t policyId) {
  PolicyFlowServices* s = flowServices();
  const char16_t* name = s ? s->policyGetPolicyName(policyId) : nullptr;
  return name ? name : u"";
}

const char16_t* policyGetRuleName(uint16_t ruleId) {
  PolicyFlowServices* s = flowServices();
  const char16_t* name = s ? s->policyGetRuleName(ruleId) : nullptr;
  return name ? name : u"";
}

void policyUpdateDatagramFlow(uint32_t flowId, const char16_t* appName, uint64_t pid, const SilSockAddress* local,
                              const SilSockAddress* keyEndpoint, const SilSockAddress* remote, uint32_t result,
                              uint8_t defer) {
  if (PolicyFlowServices* s = flowServices()) {
    s->policyUpdateDatagramFlow(flowId, appName, pid, local, keyEndpoint, remote, result, defer);
  }
}

Status policyCancelDatagramPolicy(uint32_t datagramPolicyId) {
  PolicyFlowServices* s = flowServices();
  return s ? s->policyCancelDatagramPolicy(datagramPolicyId) : kStatusNotInitialized;
}

void policyReleaseLocalDatagramPolicy(const SilSockAddress* local, uint8_t remove) {
  if (PolicyFlowServices* s = flowServices()) s->policyReleaseLocalDatagramPolicy(local, remove);
}

void policyFillSnapshotDatagram(const vpn::proxy::FlowKey& key, vpn::proxy::FlowSnapshot* snapshot) {
  if (PolicyFlowServices* s = flowServices()) s->policyFillSnapshotDatagram(key, snapshot);
}

Status appTableFindFlowProcess(const SilSockAddress* remote, uint32_t protocol, uint64_t* pid, uint64_t* secondPid) {
  if (PolicyFlowServices* s = flowServices()) return s->appTableFindFlowProcess(remote, protocol, pid, secondPid);
  if (pid) *pid = kUnknownProcessId;
  if (secondPid) *secondPid = kUnknownProcessId;
  return kStatusSuccess;
}

bool appTableHasProcess(uint64_t pid) {
  PolicyFlowServices* s = flowServices();
  return s && s->appTableHasProcess(pid);
}

Status appTableGetProcessInfo(uint64_t pid, char16_t** identifier, char16_t** name, char16_t** path, char16_t** version,
                              uint32_t* versionHigh, uint32_t* versionLow) {
  if (PolicyFlowServices* s = flowServices()) {
    return s->appTableGetProcessInfo(pid, identifier, name, path, version, versionHigh, versionLow);
  }
  return kStatusNotInitialized;
}

Status appTableAddProcess(uint64_t pid, const char16_t* identifier, const char16_t* path, const char16_t* name,
                          const char16_t* version, uint32_t versionLow, uint32_t versionHigh, const char16_t* extra) {
  if (PolicyFlowServices* s = flowServices()) {
    return s->appTableAddProcess(pid, identifier, path, name, version, versionLow, versionHigh, extra);
  }
  return kStatusNotInitialized;
}

bool appTableGetApp(uint64_t pid, PolicyAppRecord* out) {
  PolicyFlowServices* s = flowServices();
  return s && s->appTableGetApp(pid, out);
}

bool nameCacheActive() {
  PolicyFlowServices* s = flowServices();
  return s && s->nameCacheActive();
}

bool nameCacheBypassed() {
  PolicyFlowServices* s = flowServices();
  return s && s->nameCacheBypassed();
}

bool nameCacheRecordForAddress(const SilSockAddress* address, NameCacheRecord* out) {
  if (out) std::memset(out, 0, sizeof *out);
  PolicyFlowServices* s = flowServices();
  return s && s->nameCacheRecordForAddress(address, out);
}

Status nameCacheHostInfo(const char* hostName, ReputationSnapshot* out) {
  if (PolicyFlowServices* s = flowServices()) return s->nameCacheHostInfo(hostName, out);
  return kStatusNotFound;
}

Status getConnectorGroupIndex(const uint8_t* groupId, uint16_t* index, bool trace) {
  if (PolicyFlowServices* s = flowServices()) return s->getConnectorGroupIndex(groupId, index, trace);
  if (index) *index = 0;
  if (groupId == nullptr) return kStatusNotFound;
  for (int i = 0; i < 16; ++i) {
    if (groupId[i] != 0) return kStatusNotFound;
  }
  return kStatusSuccess;
}

// --- classifier services ------------------------------------------------------------

namespace {

std::atomic<PolicyClassifierServices*>& classifierServicesSlot() {
  static std::atomic<PolicyClassifierServices*> slot{nullptr};
  return slot;
}

PolicyClassifierServices* classifierServices() { return classifierServicesSlot().load(std::memory_order_acquire); }

}  // namespace

void setPolicyClassifierServices(PolicyClassifierServices* services) {
  classifierServicesSlot().store(services, std::memory_order_release);
}

uint64_t dnsSnoopAddressOwner(const SilSockAddress* address) {
  PolicyClassifierServices* s = classifierServices();
  return s ? s->dnsSnoopAddressOwner(address) : kUnknownProcessId;
}

Status dnsSnoopSetAddressOwner(const SilAddress* address, uint64_t pid) {
  PolicyClassifierServices* s = classifierServices();
  return s ? s->dnsSnoopSetAddressOwner(address, pid) : kStatusNotFound;
}

void dnsSnoopRecordQuery(const PacketInfo& packet) {
  if (PolicyClassifierServices* s = classifierServices()) s->dnsSnoopRecordQuery(packet);
}

