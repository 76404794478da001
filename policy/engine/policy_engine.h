// The policy engine's services (PolicyEngineServices, services/policy/policy_services.h)
// over its parts: the document parser and built-in policies (policy/image),
// the policy store and the connector-group index (policy/store).
// policyEngineInit starts the store and the index and installs the services;
// policyEngineShutdown removes the services and stops them, freeing every
// image and entry; the rule conditions, the trigger pass, the verdicts and
// the flow services (PolicyFlowServicesImpl) come from policy/eval. Owned by the policy engine; the engine's start-up calls it.
#pragma once

#include "services/policy/policy_services.h"

class PolicyEngineServicesImpl final : public PolicyEngineServices {
 public:
  PolicyBlob* policyNextLoaded(PolicyBlob** cursor) override;
  void policyRelease(PolicyBlob* image, bool markRemoved) override;
  uint32_t policyLoadBuffer(const uint8_t* buffer, uint64_t length, uint32_t flags) override;
  void policyRemoveById(uint32_t policyType) override;
  PolicyBlob* policySetDataGatewayPolicy(const char16_t* list, uint32_t policyType, uint32_t action,
                                         const char16_t* name, uint32_t parseFlags) override;
  void policyClearDataGatewayPolicy(PolicyBlob* image) override;
  uint64_t policyCopyLoadedPolicies(uint8_t* buffer, uint64_t size) override;
  Status policyListNames(char16_t* buffer, uint32_t units, uint32_t policyType, uint32_t classFlag) override;
  Status policyGetFeatureFlags(uint32_t* flags, uint32_t policyType, uint32_t classFlag) override;
  void policySetUpdateState(uint32_t state) override;
  std::vector<uint8_t> policyParseDocuments(const char* buffer, size_t length) override;
  std::vector<uint8_t> buildBuiltinPolicies() override;
  Status getConnectorGroupIndex(const Guid& groupId, uint16_t* index, bool log) override;
  Status connectorGroupIndexUpdate(const uint8_t* message, uint32_t length) override;
  void connectorGroupIndexClear() override;

  uint32_t policyBuildTriggerContext(TriggerContext* context, bool takeRoamed) override;
  bool policyEvaluateRuleOnRpcThread(const PolicyBlob* policy, const PolicyRule* rule, const TriggerContext* context,
                                     bool writeStates, uint32_t* maskOut, uint32_t* delayOut,
                                     uint8_t* tickOut) override;
  void policyScheduleEvaluation(uint32_t triggerMask, uint32_t flags) override;
  bool policyTriggerMaskIncludes(uint32_t triggerMask) override;
  bool rpcUpdateTriggersOnRPCThread(uint32_t flags) override;
  uint32_t policyGetUpdateState() override;
  void policySetConnectionState(uint32_t state) override;
  void policyCollectFileNames(uint8_t* buffer, uint32_t size, uint32_t* offset) override;
  void policyResetConnectionTimeConditions() override;
  int32_t policyGetNacState(uint8_t* buffer, uint32_t size) override;
  char16_t* policyCopyNacStateText() override;
  // Reads the session core's copies of the pushed settings 1125 and 1126.
  bool policyNacEnforcementActive() override;
};

// Starts the store and the connector-group index and installs the services;
// false (nothing started) when they cannot be started or already run.
bool policyEngineInit();
// Removes the services, then stops the index and the store.
void policyEngineShutdown();
