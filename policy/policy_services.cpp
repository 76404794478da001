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

uint32_t policyBuildTriggerContext(TriggerContext* context, bool takeRoamed) {
  if (PolicyEngineServices* s = engine()) return s->policyBuildTriggerContext(context, takeRoamed);
  if (context) {
    std::memset(context, 0, sizeof *context);
    context->currentInterface = kTriggerNoInterface;
  }
  return 0;
}

bool policyEvaluateRuleOnRpcThread(const PolicyBlob* policy, const PolicyRule* rule, const TriggerContext* context,
                                   bool writeStates, uint32_t* maskOut, uint32_t* delayOut, uint8_t* tickOut) {
  PolicyEngineServices* s = engine();
  return s && s->policyEvaluateRuleOnRpcThread(policy, rule, context, writeStates, maskOut, delayOut, tickOut);
}

void policyScheduleEvaluation(uint32_t triggerMask, uint32_t flags) {
  if (PolicyEngineServices* s = engine()) s->policyScheduleEvaluation(triggerMask, flags);
}

bool policyTriggerMaskIncludes(uint32_t triggerMask) {
  PolicyEngineServices* s = engine();
  return s && s->policyTriggerMaskIncludes(triggerMask);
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

void policyCollectFileNames(uint8_t* buffer, uint32_t size, uint32_t* offset) {
  if (PolicyEngineServices* s = engine()) s->policyCollectFileNames(buffer, size, offset);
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

void portPolicyBindUdpFlow(uint32_t pid, const char16_t* appName, uint64_t appId, const SilSockAddress* local,
                           const SilSockAddress* keyEndpoint, const SilSockAddress* remote, uint32_t result,
                           uint32_t defer) {
  if (PolicyFlowServices* s = flowServices()) {
    s->portPolicyBindUdpFlow(pid, appName, appId, local, keyEndpoint, remote, result, defer);
  }
}

Status rpcqzCancelDatagramPolicy(uint32_t datagramPolicyId) {
  PolicyFlowServices* s = flowServices();
  return s ? s->rpcqzCancelDatagramPolicy(datagramPolicyId) : kStatusNotInitialized;
}

bool portPolicyReleasePort(const SilSockAddress* local) {
  PolicyFlowServices* s = flowServices();
  return s ? s->portPolicyReleasePort(local) : false;
}

void portPolicyDropBlock(const SilSockAddress* local) {
  if (PolicyFlowServices* s = flowServices()) s->portPolicyDropBlock(local);
}

Status datagramPolicyDescribe(const SilSockAddress& local, const SilSockAddress& remote, uint8_t protocol,
                              vpn::proxy::FlowSnapshotDatagram* out) {
  PolicyFlowServices* s = flowServices();
  return s ? s->datagramPolicyDescribe(local, remote, protocol, out) : kStatusSuccess;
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

// Multicast group handling of the RPC proxy's packet path.
void mcastSnoopIgmp(const PacketInfo& packet) {
  if (PolicyFlowServices* s = flowServices()) s->mcastSnoopIgmp(packet);
}
void mcastSnoopMld(const PacketInfo& packet) {
  if (PolicyFlowServices* s = flowServices()) s->mcastSnoopMld(packet);
}
void mcastStartQueryTimer() {
  if (PolicyFlowServices* s = flowServices()) s->mcastStartQueryTimer();
}
void mcastStopQueryTimer() {
  if (PolicyFlowServices* s = flowServices()) s->mcastStopQueryTimer();
}

// --- cache services -------------------------------------------------------------------

namespace {

std::atomic<PolicyCacheServices*>& cacheServicesSlot() {
  static std::atomic<PolicyCacheServices*> slot{nullptr};
  return slot;
}

PolicyCacheServices* cacheServices() { return cacheServicesSlot().load(std::memory_order_acquire); }

}  // namespace

void setPolicyCacheServices(PolicyCacheServices* services) {
  cacheServicesSlot().store(services, std::memory_order_release);
}

Status appTableFindFlowProcess(const SilSockAddress* remote, uint32_t protocol, uint64_t* pid, uint64_t* secondPid) {
  if (PolicyCacheServices* s = cacheServices()) return s->appTableFindFlowProcess(remote, protocol, pid, secondPid);
  if (pid) *pid = kUnknownProcessId;
  if (secondPid) *secondPid = kUnknownProcessId;
  return kStatusSuccess;
}

uint32_t appGetProcessIdForIdentifier(const char* identifier, const char* version) {
  PolicyCacheServices* s = cacheServices();
  return s ? s->appGetProcessIdForIdentifier(identifier, version) : 0;
}

bool appTableHasProcess(uint64_t pid) {
  PolicyCacheServices* s = cacheServices();
  return s && s->appTableHasProcess(pid);
}

Status appTableGetProcessInfo(uint64_t pid, char16_t** identifier, char16_t** name, char16_t** path, char16_t** version,
                              uint32_t* versionHigh, uint32_t* versionLow) {
  if (PolicyCacheServices* s = cacheServices()) {
    return s->appTableGetProcessInfo(pid, identifier, name, path, version, versionHigh, versionLow);
  }
  return kStatusNotInitialized;
}

Status appTableAddProcess(uint64_t pid, const char16_t* identifier, const char16_t* path, const char16_t* name,
                          const char16_t* version, uint32_t versionLow, uint32_t versionHigh, const char16_t* extra) {
  if (PolicyCacheServices* s = cacheServices()) {
    return s->appTableAddProcess(pid, identifier, path, name, version, versionLow, versionHigh, extra);
  }
  return kStatusNotInitialized;
}

AppProcessImage* appTableCopyProcessImage(uint64_t pid) {
  PolicyCacheServices* s = cacheServices();
  return s ? s->appTableCopyProcessImage(pid) : nullptr;
}

Status appTableReportProcess(ClientDevice* device, uint64_t pid, bool asynchronous) {
  PolicyCacheServices* s = cacheServices();
  return s ? s->appTableReportProcess(device, pid, asynchronous) : kStatusNotInitialized;
}

uint32_t appTableTestAndClearNew(uint64_t pid) {
  PolicyCacheServices* s = cacheServices();
  return s ? s->appTableTestAndClearNew(pid) : 0;
}

bool appTableIsAppRunning(const char16_t* identifier) {
  PolicyCacheServices* s = cacheServices();
  return s && s->appTableIsAppRunning(identifier);
}

void appTableRegisterPseudoApp() {
  if (PolicyCacheServices* s = cacheServices()) s->appTableRegisterPseudoApp();
}

void appTableForgetDevice(ClientDevice* device) {
  if (PolicyCacheServices* s = cacheServices()) s->appTableForgetDevice(device);
}

void appTableClear() {
  if (PolicyCacheServices* s = cacheServices()) s->appTableClear();
}

int64_t appTableSnapshot(uint8_t* buffer, int64_t size) {
  PolicyCacheServices* s = cacheServices();
  return s ? s->appTableSnapshot(buffer, size) : 0;
}

void appTableAnnounceAll() {
  if (PolicyCacheServices* s = cacheServices()) s->appTableAnnounceAll();
}

void dnsSnoopClampTtl(const PacketInfo& packet) {
  if (PolicyCacheServices* s = cacheServices()) s->dnsSnoopClampTtl(packet);
}

void dnsSnoopParseResponse(const PacketInfo& packet) {
  if (PolicyCacheServices* s = cacheServices()) s->dnsSnoopParseResponse(packet);
}

Status dnsSnoopRecordQuery(const PacketInfo& packet) {
  PolicyCacheServices* s = cacheServices();
  return s ? s->dnsSnoopRecordQuery(packet) : kStatusNotInitialized;
}

void dnsSnoopBegin(DnsSnoopContext* context, const char* name, uint16_t transactionId, uint16_t connectorGroupIndex,
                   uint8_t passthrough) {
  if (PolicyCacheServices* s = cacheServices()) {
    s->dnsSnoopBegin(context, name, transactionId, connectorGroupIndex, passthrough);
  } else if (context) {
    std::memset(context, 0, sizeof *context);
  }
}

void dnsSnoopAddAddress(DnsSnoopContext* context, uint32_t ttl, const SilAddress* keyAddress,
                        const SilAddress* reportedAddress) {
  if (PolicyCacheServices* s = cacheServices()) s->dnsSnoopAddAddress(context, ttl, keyAddress, reportedAddress);
}

void dnsSnoopEnd(DnsSnoopContext* context) {
  if (PolicyCacheServices* s = cacheServices()) s->dnsSnoopEnd(context);
}

void dnsSnoopLookupAddress(DnsSnoopResult* out, const SilSockAddress* address) {
  if (out == nullptr) return;
  std::memset(out, 0, sizeof *out);
  if (PolicyCacheServices* s = cacheServices()) s->dnsSnoopLookupAddress(out, address);
}

Status dnsSnoopGetName(const SilSockAddress* address, char* buffer, uint32_t size) {
  PolicyCacheServices* s = cacheServices();
  return s ? s->dnsSnoopGetName(address, buffer, size) : kStatusNotFound;
}

Status dnsSnoopSetAddressOwner(const SilAddress* address, uint64_t pid) {
  PolicyCacheServices* s = cacheServices();
  return s ? s->dnsSnoopSetAddressOwner(address, pid) : kStatusNotFound;
}

uint64_t dnsSnoopGetAddressOwner(const SilSockAddress* address) {
  PolicyCacheServices* s = cacheServices();
  return s ? s->dnsSnoopGetAddressOwner(address) : kUnknownProcessId;
}

Status dnsSnoopGetQueryName(const SilSockAddress* endpoint, char* buffer, uint32_t size, uint8_t* truncated) {
  PolicyCacheServices* s = cacheServices();
  return s ? s->dnsSnoopGetQueryName(endpoint, buffer, size, truncated) : kStatusNotFound;
}

void dnsSnoopForgetQuery(const SilSockAddress* endpoint) {
  if (PolicyCacheServices* s = cacheServices()) s->dnsSnoopForgetQuery(endpoint);
}

void dnsSnoopPurge() {
  if (PolicyCacheServices* s = cacheServices()) s->dnsSnoopPurge();
}

bool reputationIsActive() {
  PolicyCacheServices* s = cacheServices();
  return s && s->reputationIsActive();
}

bool reputationBlockingActive() {
  PolicyCacheServices* s = cacheServices();
  return s && s->reputationBlockingActive();
}

Status reputationLookup(const char* hostName, ReputationRecord* out, uint32_t eventLevel) {
  PolicyCacheServices* s = cacheServices();
  return s ? s->reputationLookup(hostName, out, eventLevel) : kStatusNotFound;
}

Status reputationStartQuery(const char* hostName, const PacketInfo* packet) {
  PolicyCacheServices* s = cacheServices();
  return s ? s->reputationStartQuery(hostName, packet) : kStatusNotInitialized;
}

Status reputationHoldQuery(const char* hostName, const PacketInfo& packet) {
  PolicyCacheServices* s = cacheServices();
  return s ? s->reputationHoldQuery(hostName, packet) : kStatusNotInitialized;
}

Status reputationOfAddress(const SilSockAddress* address, uint32_t eventLevel, ReputationSnapshot* out) {
  PolicyCacheServices* s = cacheServices();
  return s ? s->reputationOfAddress(address, eventLevel, out) : kStatusNotFound;
}

void reputationCacheFlush(uint32_t mode) {
  if (PolicyCacheServices* s = cacheServices()) s->reputationCacheFlush(mode);
}

void reputationCachePurge() {
  if (PolicyCacheServices* s = cacheServices()) s->reputationCachePurge();
}

Status rpcHandleReputationAnswer(const uint8_t* payload, uint32_t length) {
  PolicyCacheServices* s = cacheServices();
  return s ? s->rpcHandleReputationAnswer(payload, length) : kStatusNotInitialized;
}

Status rpcHandleReputationPurge() {
  PolicyCacheServices* s = cacheServices();
  return s ? s->rpcHandleReputationPurge() : kStatusSuccess;
}

// --- web-gateway sets -------------------------------------------------------------------------

namespace {
std::atomic<WebGatewaySets*>& webGatewaySetsSlot() {
  static std::atomic<WebGatewaySets*> slot{nullptr};
  return slot;
}
}  // namespace

void setWebGatewaySets(WebGatewaySets* sets) { webGatewaySetsSlot().store(sets, std::memory_order_release); }

bool webGatewayIsBrowser(const char16_t* applicationName) {
  WebGatewaySets* s = webGatewaySetsSlot().load(std::memory_order_acquire);
  return s && applicationName && s->webGatewayIsBrowser(applicationName);
}

bool webGatewayIsPort(uint16_t netPort) {
  WebGatewaySets* s = webGatewaySetsSlot().load(std::memory_order_acquire);
  return s && s->webGatewayIsPort(netPort);
}

// --- datagram relay ------------------------------------------------------------------------
namespace {
std::atomic<DatagramRelaySender> g_datagramRelaySender{nullptr};
}  // namespace

void setDatagramRelaySender(DatagramRelaySender sender) { g_datagramRelaySender.store(sender); }

Status rpcDatagramSend(RequestBlock* request) {
  DatagramRelaySender sender = g_datagramRelaySender.load();
  return sender ? sender(request) : kStatusNotInitialized;
}
