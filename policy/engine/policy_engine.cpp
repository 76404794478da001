#include "policy/engine/policy_engine.h"

#include <cstring>
#include <memory>

#include "policy/datagram/datagram_policy.h"
#include "policy/datagram/port_bindings.h"
#include "policy/eval/flow_verdict.h"
#include "policy/mcast/mcast_proxy.h"
#include "policy/eval/rule_conditions.h"
#include "policy/eval/trigger_evaluation.h"
#include "policy/image/builtin_policies.h"
#include "policy/image/policy_parser.h"
#include "policy/store/connector_group_index.h"
#include "policy/store/policy_store.h"
#include "services/session/session_pushed_settings.h"
#include "core/heap.h"
#include "net/packet/flow_key.h"
#include "proxy/flow/flow_snapshot.h"

namespace {

std::unique_ptr<PolicyEngineServicesImpl>& engineServices() {
  static std::unique_ptr<PolicyEngineServicesImpl> services;
  return services;
}

// The flow services with the datagram policies, the local-port bindings and
// the multicast handling of the engine.
class PolicyEngineFlowServices final : public PolicyFlowServicesImpl {
 public:
  void portPolicyBindUdpFlow(uint32_t pid, const char16_t* appName, uint64_t appId, const SilSockAddress* local,
                             const SilSockAddress* keyEndpoint, const SilSockAddress* remote, uint32_t result,
                             uint32_t defer) override {
    krv::policy::portPolicyBindUdpFlow(pid, appName, appId, local, keyEndpoint, remote, result, defer);
  }
  Status rpcqzCancelDatagramPolicy(uint32_t datagramPolicyId) override {
    return krv::policy::rpcqzCancelDatagramPolicy(datagramPolicyId);
  }
  bool portPolicyReleasePort(const SilSockAddress* local) override { return krv::policy::portPolicyReleasePort(local); }
  void portPolicyDropBlock(const SilSockAddress* local) override { krv::policy::portPolicyDropBlock(local); }
  Status datagramPolicyDescribe(const SilSockAddress& local, const SilSockAddress& remote, uint8_t protocol,
                                vpn::proxy::FlowSnapshotDatagram* out) override {
    return krv::policy::datagramPolicyDescribe(local, remote, protocol, out);
  }
  void mcastSnoopIgmp(const PacketInfo& packet) override { mcastSnoopIgmpPacket(packet); }
  void mcastSnoopMld(const PacketInfo& packet) override { mcastSnoopMldPacket(packet); }
  void mcastStartQueryTimer() override { mcastStartQueryTimerNow(); }
  void mcastStopQueryTimer() override { mcastStopQueryTimerNow(); }
};

std::unique_ptr<PolicyFlowServicesImpl>& flowServices() {
  static std::unique_ptr<PolicyFlowServicesImpl> services;
  return services;
}

}  // namespace

PolicyBlob* PolicyEngineServicesImpl::policyNextLoaded(PolicyBlob** cursor) {
  if (PolicyStore* store = policyStore()) return store->nextLoaded(cursor);
  *cursor = nullptr;
  return nullptr;
}

void PolicyEngineServicesImpl::policyRelease(PolicyBlob* image, bool markRemoved) {
  if (PolicyStore* store = policyStore()) store->release(image, markRemoved);
}

uint32_t PolicyEngineServicesImpl::policyLoadBuffer(const uint8_t* buffer, uint64_t length, uint32_t flags) {
  PolicyStore* store = policyStore();
  return store ? store->loadBuffer(buffer, length, flags) : 0;
}

void PolicyEngineServicesImpl::policyRemoveById(uint32_t policyType) {
  if (PolicyStore* store = policyStore()) store->removeById(policyType);
}

PolicyBlob* PolicyEngineServicesImpl::policySetDataGatewayPolicy(const char16_t* list, uint32_t policyType,
                                                                 uint32_t action, const char16_t* name,
                                                                 uint32_t parseFlags) {
  PolicyStore* store = policyStore();
  return store ? store->setDataGatewayPolicy(list, policyType, action, name, parseFlags) : nullptr;
}

void PolicyEngineServicesImpl::policyClearDataGatewayPolicy(PolicyBlob* image) {
  if (PolicyStore* store = policyStore()) store->clearDataGatewayPolicy(image);
}

uint64_t PolicyEngineServicesImpl::policyCopyLoadedPolicies(uint8_t* buffer, uint64_t size) {
  PolicyStore* store = policyStore();
  return store ? store->copyLoadedPolicies(buffer, size) : 0;
}

Status PolicyEngineServicesImpl::policyListNames(char16_t* buffer, uint32_t units, uint32_t policyType,
                                                 uint32_t classFlag) {
  if (PolicyStore* store = policyStore()) return store->listNames(buffer, units, policyType, classFlag);
  if (buffer && units) buffer[0] = 0;
  return kStatusSuccess;
}

Status PolicyEngineServicesImpl::policyGetFeatureFlags(uint32_t* flags, uint32_t policyType, uint32_t classFlag) {
  PolicyStore* store = policyStore();
  return store ? store->getFeatureFlags(flags, policyType, classFlag) : kStatusNotFound;
}

uint32_t PolicyEngineServicesImpl::policyGetUpdateState() {
  PolicyStore* store = policyStore();
  return store ? store->updateState() : 0;
}

void PolicyEngineServicesImpl::policySetUpdateState(uint32_t state) {
  if (PolicyStore* store = policyStore()) store->setUpdateState(state);
}

std::vector<uint8_t> PolicyEngineServicesImpl::policyParseDocuments(const char* buffer, size_t length) {
  return PolicyParser::parseDocuments(buffer, length);
}

std::vector<uint8_t> PolicyEngineServicesImpl::buildBuiltinPolicies() { return buildBuiltinPolicyImages(); }

Status PolicyEngineServicesImpl::getConnectorGroupIndex(const Guid& groupId, uint16_t* index, bool log) {
  if (ConnectorGroupIndex* table = connectorGroupIndex()) return table->lookup(groupId, index, log);
  if (index) *index = 0;
  return groupId.isNull() || groupId == kFirstHopConnectorGroupId ? kStatusSuccess : kStatusNotFound;
}

Status PolicyEngineServicesImpl::connectorGroupIndexUpdate(const uint8_t* message, uint32_t length) {
  if (ConnectorGroupIndex* table = connectorGroupIndex()) return table->update(message, length);
  return kStatusSuccess;
}

void PolicyEngineServicesImpl::connectorGroupIndexClear() {
  if (ConnectorGroupIndex* table = connectorGroupIndex()) table->clear();
}

// --- rule conditions ---------------------------------------------------------------------------------

uint32_t PolicyEngineServicesImpl::policyBuildTriggerContext(TriggerContext* context, bool takeRoamed) {
  return policyFillTriggerContext(context, takeRoamed);
}

bool PolicyEngineServicesImpl::policyEvaluateRuleOnRpcThread(const PolicyBlob* policy, const PolicyRule* rule,
                                                             const TriggerContext* context, bool writeStates,
                                                             uint32_t* maskOut, uint32_t* delayOut,
                                                             uint8_t* tickOut) {
  return policyRunRuleEvaluation(policy, rule, context, writeStates, maskOut, delayOut, tickOut);
}

// --- triggers ------------------------------------------------------------------------------------------

void PolicyEngineServicesImpl::policyScheduleEvaluation(uint32_t triggerMask, uint32_t flags) {
  policyScheduleEvaluationStatus(triggerMask, flags != 0);
}
bool PolicyEngineServicesImpl::policyTriggerMaskIncludes(uint32_t triggerMask) {
  return policyTriggerMaskHas(triggerMask);
}
bool PolicyEngineServicesImpl::rpcUpdateTriggersOnRPCThread(uint32_t flags) { return policyRunTriggerPass(flags != 0); }
void PolicyEngineServicesImpl::policySetConnectionState(uint32_t state) { policySetNacReady(state); }
void PolicyEngineServicesImpl::policyCollectFileNames(uint8_t* buffer, uint32_t size, uint32_t* offset) {
  policyAppendFileNameRecords(buffer, size, offset);
}

void PolicyEngineServicesImpl::policyResetConnectionTimeConditions() {
  PolicyBlob* cursor = nullptr;
  while (PolicyBlob* image = policyNextLoaded(&cursor)) {
    for (const PolicyRule& rule : policyArray<PolicyRule>(image, image->rules)) {
      for (const PolicyCondition& c : policyArray<PolicyCondition>(image, rule.conditions)) {
        if (c.code != kPolicyCondReach && c.code != kPolicyCondUnreach) continue;
        policyWordStore(const_cast<PolicyCondition&>(c).state, 0);
        policyWordStore(const_cast<PolicyRule&>(rule).active, 0);
      }
    }
  }
}

int32_t PolicyEngineServicesImpl::policyGetNacState(uint8_t* buffer, uint32_t size) {
  const uint32_t state = policyCurrentNacState();
  if (state == kNacStateUndefined) return kStatusFail;
  const std::u16string text = policyNacStateText();
  // Room for the state and the text with its terminator, and one unit more
  // (the record's stated size); one zero unit stands for no text.
  const uint64_t needed = text.empty() ? 6 : 6 + 2 * (uint64_t{text.size()} + 1);
  if (needed > INT32_MAX) return kStatusFail;
  if (buffer && size >= needed) {
    std::memset(buffer, 0, needed);
    const uint8_t le[4] = {uint8_t(state), uint8_t(state >> 8), uint8_t(state >> 16), uint8_t(state >> 24)};
    std::memcpy(buffer, le, 4);
    for (size_t i = 0; i < text.size(); ++i) {
      buffer[4 + 2 * i] = uint8_t(text[i]);
      buffer[5 + 2 * i] = uint8_t(text[i] >> 8);
    }
  }
  return static_cast<int32_t>(needed);
}

char16_t* PolicyEngineServicesImpl::policyCopyNacStateText() {
  const std::u16string text = policyNacStateText();
  if (text.empty()) return nullptr;
  auto* copy = static_cast<char16_t*>(heapAlloc(utilityHeap(), (text.size() + 1) * sizeof(char16_t), 0));
  if (!copy) return nullptr;
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return copy;
}

bool PolicyEngineServicesImpl::policyNacEnforcementActive() {
  const uint32_t state = policyCurrentNacState();
  const SessionPushedSettings& s = sessionPushedSettings();
  return (state == kNacStateDisconnect && s.disconnectComplianceBelow != 0) ||
         (state == kNacStateQuarantine && s.quarantineComplianceBelow != 0);
}

// --- start and stop ----------------------------------------------------------------------------------

bool policyEngineInit() {
  if (engineServices()) return false;
  auto services = std::unique_ptr<PolicyEngineServicesImpl>(new (std::nothrow) PolicyEngineServicesImpl());
  if (!services) return false;
  if (!policyStoreStart()) return false;
  if (!connectorGroupIndexStart()) {
    policyStoreStop();
    return false;
  }
  auto flows = std::unique_ptr<PolicyFlowServicesImpl>(new (std::nothrow) PolicyEngineFlowServices());
  if (!flows || !policyTriggersStart()) {
    connectorGroupIndexStop();
    policyStoreStop();
    return false;
  }
  if (!policyNameTablesStart()) {
    policyTriggersStop();
    connectorGroupIndexStop();
    policyStoreStop();
    return false;
  }
  if (failed(krv::policy::datagramPolicyStart()) || failed(krv::policy::portBindingsStart()) ||
      failed(mcastProxyStart())) {
    krv::policy::portBindingsStop();
    krv::policy::datagramPolicyStop();
    policyNameTablesStop();
    policyTriggersStop();
    connectorGroupIndexStop();
    policyStoreStop();
    return false;
  }
  engineServices() = std::move(services);
  flowServices() = std::move(flows);
  setPolicyEngineServices(engineServices().get());
  setPolicyFlowServices(flowServices().get());
  return true;
}

void policyEngineShutdown() {
  if (!engineServices()) return;
  setPolicyFlowServices(nullptr);
  setPolicyEngineServices(nullptr);
  mcastProxyStop();
  krv::policy::portBindingsStop();
  krv::policy::datagramPolicyStop();
  policyNameTablesStop();
  policyTriggersStop();
  connectorGroupIndexStop();
  policyStoreStop();
  flowServices().reset();
  engineServices().reset();
}
