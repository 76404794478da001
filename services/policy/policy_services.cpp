#include "services/policy/policy_services.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<PolicyEngineServices*>& installed() {
  static std::atomic<PolicyEngineServices*> services{nullptr};
  return services;
}

StoppedPolicyEngineServices& stoppedEngine() {
  // Never destroyed: static destructors that run at exit still get answers.
  static StoppedPolicyEngineServices& s = *new StoppedPolicyEngineServices;
  return s;
}

PolicyEngineServices& policyEngine() {
  PolicyEngineServices* s = installed().load(std::memory_order_acquire);
  return s ? *s : stoppedEngine();
}

}  // namespace

// --- the stopped engine's answers ---------------------------------------------------
PolicyBlob* StoppedPolicyEngineServices::policyNextLoaded(PolicyBlob** cursor) {
  if (cursor) *cursor = nullptr;
  return nullptr;
}
void StoppedPolicyEngineServices::policyRelease(PolicyBlob*, bool) {}
uint32_t StoppedPolicyEngineServices::policyLoadBuffer(const uint8_t*, uint64_t, uint32_t) { return 0; }
void StoppedPolicyEngineServices::policyRemoveById(uint32_t) {}
PolicyBlob* StoppedPolicyEngineServices::policySetDataGatewayPolicy(const char16_t*, uint32_t, uint32_t,
                                                                    const char16_t*, uint32_t) {
  return nullptr;
}
void StoppedPolicyEngineServices::policyClearDataGatewayPolicy(PolicyBlob*) {}
uint64_t StoppedPolicyEngineServices::policyCopyLoadedPolicies(uint8_t*, uint64_t) { return 0; }
Status StoppedPolicyEngineServices::policyListNames(char16_t* buffer, uint32_t units, uint32_t, uint32_t) {
  if (buffer && units) buffer[0] = 0;
  return kStatusSuccess;
}
Status StoppedPolicyEngineServices::policyGetFeatureFlags(uint32_t*, uint32_t, uint32_t) { return kStatusNotFound; }
void StoppedPolicyEngineServices::policySetUpdateState(uint32_t) {}
std::vector<uint8_t> StoppedPolicyEngineServices::policyParseDocuments(const char*, size_t) {
  return std::vector<uint8_t>();
}
std::vector<uint8_t> StoppedPolicyEngineServices::buildBuiltinPolicies() { return std::vector<uint8_t>(); }
Status StoppedPolicyEngineServices::getConnectorGroupIndex(const Guid& groupId, uint16_t* index, bool) {
  if (index) *index = 0;
  return groupId.isNull() || groupId == kFirstHopConnectorGroupId ? kStatusSuccess : kStatusNotFound;
}
Status StoppedPolicyEngineServices::connectorGroupIndexUpdate(const uint8_t*, uint32_t) { return kStatusSuccess; }
void StoppedPolicyEngineServices::connectorGroupIndexClear() {}
uint32_t StoppedPolicyEngineServices::policyBuildTriggerContext(TriggerContext* context, bool) {
  if (context) {
    std::memset(context, 0, sizeof *context);
    context->currentInterface = kTriggerNoInterface;
  }
  return 0;
}
bool StoppedPolicyEngineServices::policyEvaluateRuleOnRpcThread(const PolicyBlob*, const PolicyRule*,
                                                                const TriggerContext*, bool, uint32_t*, uint32_t*,
                                                                uint8_t*) {
  return false;
}
void StoppedPolicyEngineServices::policyScheduleEvaluation(uint32_t, uint32_t) {}
bool StoppedPolicyEngineServices::policyTriggerMaskIncludes(uint32_t) { return false; }
bool StoppedPolicyEngineServices::rpcUpdateTriggersOnRPCThread(uint32_t) { return false; }
uint32_t StoppedPolicyEngineServices::policyGetUpdateState() { return 0; }
void StoppedPolicyEngineServices::policySetConnectionState(uint32_t) {}
void StoppedPolicyEngineServices::policyCollectFileNames(uint8_t*, uint32_t, uint32_t*) {}
void StoppedPolicyEngineServices::policyResetConnectionTimeConditions() {}
int32_t StoppedPolicyEngineServices::policyGetNacState(uint8_t*, uint32_t) { return kStatusFail; }
char16_t* StoppedPolicyEngineServices::policyCopyNacStateText() { return nullptr; }
bool StoppedPolicyEngineServices::policyNacEnforcementActive() { return false; }

void setPolicyEngineServices(PolicyEngineServices* services) { installed().store(services, std::memory_order_release); }

PolicyBlob* policyNextLoaded(PolicyBlob** cursor) {
  return policyEngine().policyNextLoaded(cursor);
}

void policyRelease(PolicyBlob* image, bool markRemoved) {
  policyEngine().policyRelease(image, markRemoved);
}

uint32_t policyLoadBuffer(const uint8_t* buffer, uint64_t length, uint32_t flags) {
  return policyEngine().policyLoadBuffer(buffer, length, flags);
}

void policyRemoveById(uint32_t policyType) {
  policyEngine().policyRemoveById(policyType);
}

PolicyBlob* policySetDataGatewayPolicy(const char16_t* list, uint32_t policyType, uint32_t action,
                                       const char16_t* name, uint32_t parseFlags) {
  return policyEngine().policySetDataGatewayPolicy(list, policyType, action, name, parseFlags);
}

void policyClearDataGatewayPolicy(PolicyBlob* image) {
  policyEngine().policyClearDataGatewayPolicy(image);
}

uint64_t policyCopyLoadedPolicies(uint8_t* buffer, uint64_t size) {
  return policyEngine().policyCopyLoadedPolicies(buffer, size);
}

Status policyListNames(char16_t* buffer, uint32_t units, uint32_t policyType, uint32_t classFlag) {
  return policyEngine().policyListNames(buffer, units, policyType, classFlag);
}

Status policyGetFeatureFlags(uint32_t* flags, uint32_t policyType, uint32_t classFlag) {
  return policyEngine().policyGetFeatureFlags(flags, policyType, classFlag);
}

void policySetUpdateState(uint32_t state) {
  policyEngine().policySetUpdateState(state);
}

std::vector<uint8_t> policyParseDocuments(const char* buffer, size_t length) {
  return policyEngine().policyParseDocuments(buffer, length);
}

std::vector<uint8_t> buildBuiltinPolicies() {
  return policyEngine().buildBuiltinPolicies();
}

Status getConnectorGroupIndex(const Guid& groupId, uint16_t* index, bool log) {
  return policyEngine().getConnectorGroupIndex(groupId, index, log);
}

Status connectorGroupIndexUpdate(const uint8_t* message, uint32_t length) {
  return policyEngine().connectorGroupIndexUpdate(message, length);
}

void connectorGroupIndexClear() {
  policyEngine().connectorGroupIndexClear();
}

uint32_t policyBuildTriggerContext(TriggerContext* context, bool takeRoamed) {
  return policyEngine().policyBuildTriggerContext(context, takeRoamed);
}

bool policyEvaluateRuleOnRpcThread(const PolicyBlob* policy, const PolicyRule* rule, const TriggerContext* context,
                                   bool writeStates, uint32_t* maskOut, uint32_t* delayOut, uint8_t* tickOut) {
  return policyEngine().policyEvaluateRuleOnRpcThread(policy, rule, context, writeStates, maskOut, delayOut, tickOut);
}

void policyScheduleEvaluation(uint32_t triggerMask, uint32_t flags) {
  policyEngine().policyScheduleEvaluation(triggerMask, flags);
}

bool policyTriggerMaskIncludes(uint32_t triggerMask) {
  return policyEngine().policyTriggerMaskIncludes(triggerMask);
}

bool rpcUpdateTriggersOnRPCThread(uint32_t flags) {
  return policyEngine().rpcUpdateTriggersOnRPCThread(flags);
}

uint32_t policyGetUpdateState() {
  return policyEngine().policyGetUpdateState();
}

void policySetConnectionState(uint32_t state) {
  policyEngine().policySetConnectionState(state);
}

void policyCollectFileNames(uint8_t* buffer, uint32_t size, uint32_t* offset) {
  policyEngine().policyCollectFileNames(buffer, size, offset);
}

void policyResetConnectionTimeConditions() { policyEngine().policyResetConnectionTimeConditions(); }
int32_t policyGetNacState(uint8_t* buffer, uint32_t size) { return policyEngine().policyGetNacState(buffer, size); }
char16_t* policyCopyNacStateText() { return policyEngine().policyCopyNacStateText(); }
bool policyNacEnforcementActive() { return policyEngine().policyNacEnforcementActive(); }

// ============================================================================
// Flow services (see the header): forwarded to the installed services, else
// the stopped engine's answers.
// ============================================================================
namespace {

std::atomic<PolicyFlowServices*>& installedFlowServices() {
  static std::atomic<PolicyFlowServices*> services{nullptr};
  return services;
}

StoppedPolicyFlowServices& stoppedFlow() {
  // Never destroyed: static destructors that run at exit still get answers.
  static StoppedPolicyFlowServices& s = *new StoppedPolicyFlowServices;
  return s;
}

PolicyFlowServices& policyFlow() {
  PolicyFlowServices* s = installedFlowServices().load(std::memory_order_acquire);
  return s ? *s : stoppedFlow();
}

}  // namespace

uint32_t StoppedPolicyFlowServices::policyGetFlowVerdict(uint32_t, const char16_t*, uint64_t, uint64_t, uint64_t,
                                                         const SilSockAddress*, const SilSockAddress*, uint8_t,
                                                         uint32_t, uint32_t, uint8_t, uint8_t, FlowVerdict* verdict,
                                                         ReputationSnapshot* hostInfo, uint8_t) {
  if (verdict) verdict->result = POLICY_RESULT_UNDEFINED;
  if (hostInfo) *hostInfo = ReputationSnapshot{};
  return POLICY_RESULT_UNDEFINED;
}
void StoppedPolicyFlowServices::policyInitVerdict(PolicyVerdict* verdict) {
  if (verdict) std::memset(verdict, 0, sizeof *verdict);
}
void StoppedPolicyFlowServices::policyFillFlowVerdict(uint32_t, const char16_t*, uint64_t, const SilSockAddress*,
                                                      const SilSockAddress*, uint8_t, uint8_t, uint8_t,
                                                      PolicyVerdict*) {}
const char16_t* StoppedPolicyFlowServices::policyGetPolicyName(uint16_t) { return nullptr; }
const char16_t* StoppedPolicyFlowServices::policyGetRuleName(uint16_t) { return nullptr; }
void StoppedPolicyFlowServices::portPolicyBindUdpFlow(uint32_t, const char16_t*, uint64_t, const SilSockAddress*,
                                                      const SilSockAddress*, const SilSockAddress*, uint32_t,
                                                      uint32_t) {}
Status StoppedPolicyFlowServices::rpcqzCancelDatagramPolicy(uint32_t) { return kStatusNotInitialized; }
bool StoppedPolicyFlowServices::portPolicyReleasePort(const SilSockAddress*) { return false; }
void StoppedPolicyFlowServices::portPolicyDropBlock(const SilSockAddress*) {}
Status StoppedPolicyFlowServices::datagramPolicyDescribe(const SilSockAddress&, const SilSockAddress&, uint8_t,
                                                         vpn::proxy::FlowSnapshotDatagram*) {
  return kStatusSuccess;
}
Status StoppedPolicyFlowServices::getConnectorGroupIndex(const uint8_t* groupId, uint16_t* index, bool) {
  if (index) *index = 0;
  if (groupId == nullptr) return kStatusNotFound;
  for (int i = 0; i < 16; ++i) {
    if (groupId[i] != 0) return kStatusNotFound;
  }
  return kStatusSuccess;
}
void StoppedPolicyFlowServices::mcastSnoopIgmp(const PacketInfo&) {}
void StoppedPolicyFlowServices::mcastSnoopMld(const PacketInfo&) {}
void StoppedPolicyFlowServices::mcastStartQueryTimer() {}
void StoppedPolicyFlowServices::mcastStopQueryTimer() {}

void setPolicyFlowServices(PolicyFlowServices* services) {
  installedFlowServices().store(services, std::memory_order_release);
}

uint32_t policyGetFlowVerdict(uint32_t kind, const char16_t* appName, uint64_t pid, uint64_t flowId, uint64_t secondId,
                              const SilSockAddress* local, const SilSockAddress* remote, uint8_t protocol,
                              uint32_t adapterGeneration, uint32_t eventValue, uint8_t passive, uint8_t logDecision,
                              FlowVerdict* verdict, ReputationSnapshot* hostInfo, uint8_t final) {
  return policyFlow().policyGetFlowVerdict(kind, appName, pid, flowId, secondId, local, remote, protocol, adapterGeneration, eventValue, passive, logDecision, verdict, hostInfo, final);
}

void policyInitVerdict(PolicyVerdict* verdict) {
  policyFlow().policyInitVerdict(verdict);
}

void policyFillFlowVerdict(uint32_t flowId, const char16_t* appName, uint64_t pid, const SilSockAddress* local,
                           const SilSockAddress* remote, uint8_t protocol, uint8_t passive, uint8_t flags,
                           PolicyVerdict* verdict) {
  policyFlow().policyFillFlowVerdict(flowId, appName, pid, local, remote, protocol, passive, flags, verdict);
}

const char16_t* policyGetPolicyName(uint16_t policyId) {
  const char16_t* name = policyFlow().policyGetPolicyName(policyId);
  return name ? name : u"";
}

const char16_t* policyGetRuleName(uint16_t ruleId) {
  const char16_t* name = policyFlow().policyGetRuleName(ruleId);
  return name ? name : u"";
}

void portPolicyBindUdpFlow(uint32_t pid, const char16_t* appName, uint64_t appId, const SilSockAddress* local,
                           const SilSockAddress* keyEndpoint, const SilSockAddress* remote, uint32_t result,
                           uint32_t defer) {
  policyFlow().portPolicyBindUdpFlow(pid, appName, appId, local, keyEndpoint, remote, result, defer);
}

Status rpcqzCancelDatagramPolicy(uint32_t datagramPolicyId) {
  return policyFlow().rpcqzCancelDatagramPolicy(datagramPolicyId);
}

bool portPolicyReleasePort(const SilSockAddress* local) {
  return policyFlow().portPolicyReleasePort(local);
}

void portPolicyDropBlock(const SilSockAddress* local) {
  policyFlow().portPolicyDropBlock(local);
}

Status datagramPolicyDescribe(const SilSockAddress& local, const SilSockAddress& remote, uint8_t protocol,
                              vpn::proxy::FlowSnapshotDatagram* out) {
  return policyFlow().datagramPolicyDescribe(local, remote, protocol, out);
}

Status getConnectorGroupIndex(const uint8_t* groupId, uint16_t* index, bool trace) {
  return policyFlow().getConnectorGroupIndex(groupId, index, trace);
}

// Multicast group handling of the RPC proxy's packet path.
void mcastSnoopIgmp(const PacketInfo& packet) {
  policyFlow().mcastSnoopIgmp(packet);
}
void mcastSnoopMld(const PacketInfo& packet) {
  policyFlow().mcastSnoopMld(packet);
}
void mcastStartQueryTimer() {
  policyFlow().mcastStartQueryTimer();
}
void mcastStopQueryTimer() {
  policyFlow().mcastStopQueryTimer();
}

// --- cache services -------------------------------------------------------------------

namespace {

std::atomic<PolicyCacheServices*>& cacheServicesSlot() {
  static std::atomic<PolicyCacheServices*> slot{nullptr};
  return slot;
}

StoppedPolicyCacheServices& stoppedCaches() {
  // Never destroyed: static destructors that run at exit still get answers.
  static StoppedPolicyCacheServices& s = *new StoppedPolicyCacheServices;
  return s;
}

PolicyCacheServices& policyCaches() {
  PolicyCacheServices* s = cacheServicesSlot().load(std::memory_order_acquire);
  return s ? *s : stoppedCaches();
}

}  // namespace

Status StoppedPolicyCacheServices::appTableFindFlowProcess(const SilSockAddress*, uint32_t, uint64_t* pid,
                                                           uint64_t* secondPid) {
  if (pid) *pid = kUnknownProcessId;
  if (secondPid) *secondPid = kUnknownProcessId;
  return kStatusSuccess;
}
uint32_t StoppedPolicyCacheServices::appGetProcessIdForIdentifier(const char*, const char*) { return 0; }
bool StoppedPolicyCacheServices::appTableHasProcess(uint64_t) { return false; }
Status StoppedPolicyCacheServices::appTableGetProcessInfo(uint64_t, char16_t**, char16_t**, char16_t**, char16_t**,
                                                          uint32_t*, uint32_t*) {
  return kStatusNotInitialized;
}
Status StoppedPolicyCacheServices::appTableAddProcess(uint64_t, const char16_t*, const char16_t*, const char16_t*,
                                                      const char16_t*, uint32_t, uint32_t, const char16_t*) {
  return kStatusNotInitialized;
}
AppProcessImage* StoppedPolicyCacheServices::appTableCopyProcessImage(uint64_t) { return nullptr; }
Status StoppedPolicyCacheServices::appTableReportProcess(ClientDevice*, uint64_t, bool) {
  return kStatusNotInitialized;
}
uint32_t StoppedPolicyCacheServices::appTableTestAndClearNew(uint64_t) { return 0; }
bool StoppedPolicyCacheServices::appTableIsAppRunning(const char16_t*) { return false; }
void StoppedPolicyCacheServices::appTableRegisterPseudoApp() {}
void StoppedPolicyCacheServices::appTableForgetDevice(ClientDevice*) {}
void StoppedPolicyCacheServices::appTableClear() {}
int64_t StoppedPolicyCacheServices::appTableSnapshot(uint8_t*, int64_t) { return 0; }
void StoppedPolicyCacheServices::appTableAnnounceAll() {}
void StoppedPolicyCacheServices::dnsSnoopClampTtl(const PacketInfo&) {}
void StoppedPolicyCacheServices::dnsSnoopParseResponse(const PacketInfo&) {}
Status StoppedPolicyCacheServices::dnsSnoopRecordQuery(const PacketInfo&) { return kStatusNotInitialized; }
void StoppedPolicyCacheServices::dnsSnoopBegin(DnsSnoopContext* context, const char*, uint16_t, uint16_t, uint8_t) {
  if (context) std::memset(context, 0, sizeof *context);
}
void StoppedPolicyCacheServices::dnsSnoopAddAddress(DnsSnoopContext*, uint32_t, const SilAddress*, const SilAddress*) {}
void StoppedPolicyCacheServices::dnsSnoopEnd(DnsSnoopContext*) {}
void StoppedPolicyCacheServices::dnsSnoopLookupAddress(DnsSnoopResult*, const SilSockAddress*) {}
Status StoppedPolicyCacheServices::dnsSnoopGetName(const SilSockAddress*, char*, uint32_t) { return kStatusNotFound; }
Status StoppedPolicyCacheServices::dnsSnoopSetAddressOwner(const SilAddress*, uint64_t) { return kStatusNotFound; }
uint64_t StoppedPolicyCacheServices::dnsSnoopGetAddressOwner(const SilSockAddress*) { return kUnknownProcessId; }
Status StoppedPolicyCacheServices::dnsSnoopGetQueryName(const SilSockAddress*, char*, uint32_t, uint8_t*) {
  return kStatusNotFound;
}
void StoppedPolicyCacheServices::dnsSnoopForgetQuery(const SilSockAddress*) {}
void StoppedPolicyCacheServices::dnsSnoopPurge() {}
bool StoppedPolicyCacheServices::reputationIsActive() { return false; }
bool StoppedPolicyCacheServices::reputationBlockingActive() { return false; }
Status StoppedPolicyCacheServices::reputationLookup(const char*, ReputationRecord*, uint32_t) {
  return kStatusNotFound;
}
Status StoppedPolicyCacheServices::reputationStartQuery(const char*, const PacketInfo*) {
  return kStatusNotInitialized;
}
Status StoppedPolicyCacheServices::reputationHoldQuery(const char*, const PacketInfo&) { return kStatusNotInitialized; }
Status StoppedPolicyCacheServices::reputationOfAddress(const SilSockAddress*, uint32_t, ReputationSnapshot*) {
  return kStatusNotFound;
}
void StoppedPolicyCacheServices::reputationCacheFlush(uint32_t) {}
void StoppedPolicyCacheServices::reputationCachePurge() {}
Status StoppedPolicyCacheServices::rpcHandleReputationAnswer(const uint8_t*, uint32_t) { return kStatusNotInitialized; }
Status StoppedPolicyCacheServices::rpcHandleReputationPurge() { return kStatusSuccess; }

void setPolicyCacheServices(PolicyCacheServices* services) {
  cacheServicesSlot().store(services, std::memory_order_release);
}

Status appTableFindFlowProcess(const SilSockAddress* remote, uint32_t protocol, uint64_t* pid, uint64_t* secondPid) {
  return policyCaches().appTableFindFlowProcess(remote, protocol, pid, secondPid);
}

uint32_t appGetProcessIdForIdentifier(const char* identifier, const char* version) {
  return policyCaches().appGetProcessIdForIdentifier(identifier, version);
}

bool appTableHasProcess(uint64_t pid) {
  return policyCaches().appTableHasProcess(pid);
}

Status appTableGetProcessInfo(uint64_t pid, char16_t** identifier, char16_t** name, char16_t** path, char16_t** version,
                              uint32_t* versionHigh, uint32_t* versionLow) {
  return policyCaches().appTableGetProcessInfo(pid, identifier, name, path, version, versionHigh, versionLow);
}

Status appTableAddProcess(uint64_t pid, const char16_t* identifier, const char16_t* path, const char16_t* name,
                          const char16_t* version, uint32_t versionLow, uint32_t versionHigh, const char16_t* extra) {
  return policyCaches().appTableAddProcess(pid, identifier, path, name, version, versionLow, versionHigh, extra);
}

AppProcessImage* appTableCopyProcessImage(uint64_t pid) {
  return policyCaches().appTableCopyProcessImage(pid);
}

Status appTableReportProcess(ClientDevice* device, uint64_t pid, bool asynchronous) {
  return policyCaches().appTableReportProcess(device, pid, asynchronous);
}

uint32_t appTableTestAndClearNew(uint64_t pid) {
  return policyCaches().appTableTestAndClearNew(pid);
}

bool appTableIsAppRunning(const char16_t* identifier) {
  return policyCaches().appTableIsAppRunning(identifier);
}

void appTableRegisterPseudoApp() {
  policyCaches().appTableRegisterPseudoApp();
}

void appTableForgetDevice(ClientDevice* device) {
  policyCaches().appTableForgetDevice(device);
}

void appTableClear() {
  policyCaches().appTableClear();
}

int64_t appTableSnapshot(uint8_t* buffer, int64_t size) {
  return policyCaches().appTableSnapshot(buffer, size);
}

void appTableAnnounceAll() {
  policyCaches().appTableAnnounceAll();
}

void dnsSnoopClampTtl(const PacketInfo& packet) {
  policyCaches().dnsSnoopClampTtl(packet);
}

void dnsSnoopParseResponse(const PacketInfo& packet) {
  policyCaches().dnsSnoopParseResponse(packet);
}

Status dnsSnoopRecordQuery(const PacketInfo& packet) {
  return policyCaches().dnsSnoopRecordQuery(packet);
}

void dnsSnoopBegin(DnsSnoopContext* context, const char* name, uint16_t transactionId, uint16_t connectorGroupIndex,
                   uint8_t passthrough) {
  policyCaches().dnsSnoopBegin(context, name, transactionId, connectorGroupIndex, passthrough);
}

void dnsSnoopAddAddress(DnsSnoopContext* context, uint32_t ttl, const SilAddress* keyAddress,
                        const SilAddress* reportedAddress) {
  policyCaches().dnsSnoopAddAddress(context, ttl, keyAddress, reportedAddress);
}

void dnsSnoopEnd(DnsSnoopContext* context) {
  policyCaches().dnsSnoopEnd(context);
}

void dnsSnoopLookupAddress(DnsSnoopResult* out, const SilSockAddress* address) {
  if (out == nullptr) return;
  std::memset(out, 0, sizeof *out);
  policyCaches().dnsSnoopLookupAddress(out, address);
}

Status dnsSnoopGetName(const SilSockAddress* address, char* buffer, uint32_t size) {
  return policyCaches().dnsSnoopGetName(address, buffer, size);
}

Status dnsSnoopSetAddressOwner(const SilAddress* address, uint64_t pid) {
  return policyCaches().dnsSnoopSetAddressOwner(address, pid);
}

uint64_t dnsSnoopGetAddressOwner(const SilSockAddress* address) {
  return policyCaches().dnsSnoopGetAddressOwner(address);
}

Status dnsSnoopGetQueryName(const SilSockAddress* endpoint, char* buffer, uint32_t size, uint8_t* truncated) {
  return policyCaches().dnsSnoopGetQueryName(endpoint, buffer, size, truncated);
}

void dnsSnoopForgetQuery(const SilSockAddress* endpoint) {
  policyCaches().dnsSnoopForgetQuery(endpoint);
}

void dnsSnoopPurge() {
  policyCaches().dnsSnoopPurge();
}

bool reputationIsActive() {
  return policyCaches().reputationIsActive();
}

bool reputationBlockingActive() {
  return policyCaches().reputationBlockingActive();
}

Status reputationLookup(const char* hostName, ReputationRecord* out, uint32_t eventLevel) {
  return policyCaches().reputationLookup(hostName, out, eventLevel);
}

Status reputationStartQuery(const char* hostName, const PacketInfo* packet) {
  return policyCaches().reputationStartQuery(hostName, packet);
}

Status reputationHoldQuery(const char* hostName, const PacketInfo& packet) {
  return policyCaches().reputationHoldQuery(hostName, packet);
}

Status reputationOfAddress(const SilSockAddress* address, uint32_t eventLevel, ReputationSnapshot* out) {
  return policyCaches().reputationOfAddress(address, eventLevel, out);
}

void reputationCacheFlush(uint32_t mode) {
  policyCaches().reputationCacheFlush(mode);
}

void reputationCachePurge() {
  policyCaches().reputationCachePurge();
}

Status rpcHandleReputationAnswer(const uint8_t* payload, uint32_t length) {
  return policyCaches().rpcHandleReputationAnswer(payload, length);
}

Status rpcHandleReputationPurge() {
  return policyCaches().rpcHandleReputationPurge();
}

// --- web-gateway sets -------------------------------------------------------------------------

namespace {
std::atomic<WebGatewaySets*>& webGatewaySetsSlot() {
  static std::atomic<WebGatewaySets*> slot{nullptr};
  return slot;
}

WebGatewaySets& webGatewaySets() {
  // Never destroyed: static destructors that run at exit still get answers.
  static StoppedWebGatewaySets& stopped = *new StoppedWebGatewaySets;
  WebGatewaySets* s = webGatewaySetsSlot().load(std::memory_order_acquire);
  return s ? *s : stopped;
}
}  // namespace

void setWebGatewaySets(WebGatewaySets* sets) { webGatewaySetsSlot().store(sets, std::memory_order_release); }

bool webGatewayIsBrowser(const char16_t* applicationName) {
  return applicationName && webGatewaySets().webGatewayIsBrowser(applicationName);
}

bool webGatewayIsPort(uint16_t netPort) { return webGatewaySets().webGatewayIsPort(netPort); }

// --- datagram relay ------------------------------------------------------------------------
namespace {
std::atomic<DatagramRelaySender> g_datagramRelaySender{nullptr};
}  // namespace

void setDatagramRelaySender(DatagramRelaySender sender) { g_datagramRelaySender.store(sender); }

Status rpcDatagramSend(RequestBlock* request) {
  DatagramRelaySender sender = g_datagramRelaySender.load();
  return sender ? sender(request) : kStatusNotInitialized;
}
