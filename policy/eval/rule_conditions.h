// Rule condition evaluation: whether the conditions of one rule of a loaded
// policy image hold in a TriggerContext (services/policy/policy_services.h), with the
// side results the trigger pass needs (each condition's state word, the
// categories of state the rule depends on, after how long a time condition
// changes by itself, the tick of a recurring schedule).
//
// The evaluation runs on the engine thread "rpc" only: it reads the
// device-information attribute list, which only that thread changes, and it
// writes the image's run-time words (condition states, schedule ticks) while
// the caller holds a reference on the image. policyEvaluateRuleOnRpcThread
// (services/policy/policy_services.h) carries a call from any other thread over.
// Owned by the policy engine; the trigger pass, the roam interface table and
// the policy subnet list call it.
#pragma once

#include <cstdint>

#include "services/policy/policy_blob.h"
#include "services/policy/policy_services.h"

// NAC states the trigger pass keeps (naccomptrig conditions read them).
constexpr uint32_t kNacStateUndefined = 0xFFFFFFFF;
constexpr uint32_t kNacStateDisconnect = 1001;
constexpr uint32_t kNacStateQuarantine = 1002;

// The program's own client version, which "zan" conditions test.
constexpr uint32_t kClientVersionMajor = 14;
constexpr uint32_t kClientVersionMinor = 56;
constexpr uint32_t kClientVersionBuild = 22794;

// Device-information attributes the conditions read.
constexpr uint16_t kDevInfoOsRecord = 1;
constexpr uint16_t kDevInfoBattery = 4;
constexpr uint16_t kDevInfoServicePack = 21;
constexpr uint16_t kDevInfoSubplatform = 22;
constexpr uint16_t kDevInfoAutoUpdate = 25;
constexpr uint16_t kDevInfoProductRecord = 257;   // antivirus and antispyware products
constexpr uint16_t kDevInfoProductKind = 258;     // 1 antivirus, 2 antispyware
constexpr uint16_t kDevInfoFirewallRecord = 385;
constexpr uint16_t kDevInfoFileNameRequest = 512;
constexpr uint16_t kDevInfoFileName = 513;
constexpr uint16_t kDevInfoExtCondition = 769;
constexpr uint16_t kDevInfoPatch = 2050;

// The deepest andnot nesting; one more makes the rule false.
constexpr uint32_t kConditionMaxLevel = 9;

// The trigger-mask bit of a condition code: its category, folded onto 32 bits.
constexpr uint32_t policyTriggerBit(uint32_t code) { return 1u << ((code >> 8) % 32); }

// The current NAC state (kNacStateUndefined until a NAC rule decided one).
uint32_t policyCurrentNacState();
void policySetCurrentNacState(uint32_t state);

// Evaluates the rule's conditions (see policyEvaluateRuleOnRpcThread for the
// side results). Engine thread only.
bool policyEvaluateRuleConditions(const PolicyBlob* image, const PolicyRule* rule, const TriggerContext* context,
                                  bool writeStates, uint32_t* maskOut, uint32_t* delayOut, uint8_t* tickOut);

// Fills the context as policyBuildTriggerContext does.
uint32_t policyFillTriggerContext(TriggerContext* context, bool takeRoamed);

// How long a caller off the engine thread waits for an evaluation; tests may
// shorten it.
struct RuleEvaluationTimeouts {
  uint64_t waitMs = 10000;
};
RuleEvaluationTimeouts& ruleEvaluationTimeouts();

// policyEvaluateRuleConditions, run on the engine thread: inline there or
// before it exists; elsewhere posted as request 0x1102 and waited for (false
// when it cannot be posted or does not finish within the wait).
bool policyRunRuleEvaluation(const PolicyBlob* image, const PolicyRule* rule, const TriggerContext* context,
                             bool writeStates, uint32_t* maskOut, uint32_t* delayOut, uint8_t* tickOut);
