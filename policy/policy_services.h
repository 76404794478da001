// What the network-interface code and the device information use of the
// policy engine: the loaded policies with their rules and actions, the
// evaluation of a rule's conditions for one interface, the re-evaluation of
// the policy triggers, the policy update state and connection state, and the
// application-group part of an inventory request.
//
// The policy engine provides these by installing its PolicyEngineServices.
// While none is installed no policy is loaded: there is nothing to iterate,
// no rule matches, no trigger is registered (a scheduled evaluation is
// ignored), the update state is 0 and nothing is appended to a request.
// Tests install the one shared double (tests/support/fake_policy_engine.h).
#pragma once

#include <cstdint>

#include "runtime/core/status.h"

struct RoamTableBlock;

// One action of a rule: what it does (type, subtype) and its value.
struct PolicyRuleAction {
  uint32_t type;
  uint32_t subtype;
  uint32_t value;
};

constexpr uint32_t kPolicyActionInterface = 10;
constexpr uint32_t kPolicyActionInterfaceSelectionBias = 7;  // subtype of kPolicyActionInterface
constexpr uint32_t kPolicyActionLocalNetworking = 13;

// A rule: its priority number and its actions.
struct PolicyRule {
  uint32_t priority;
  uint32_t actionCount;
  const PolicyRuleAction* actions;
};

// A loaded policy as its rules.
struct Policy {
  uint32_t ruleCount;
  const PolicyRule* rules;
};

// Iteration over the loaded policies: start with a zeroed iterator and call
// policyNextPolicy until it gives false (which releases the last policy).
struct PolicyIterator {
  Policy* policy = nullptr;
  void* position = nullptr;
};

// The context a rule's conditions are evaluated in: the policy engine's part
// (time, connection state, the tunnel's addresses), then the interface the
// conditions look at, as an interface table block and a record's position.
struct PolicyConditionContext {
  uint8_t engineState[88];
  const RoamTableBlock* interfaces;
  uint32_t interfacePosition;
  uint32_t reserved;
};
static_assert(sizeof(PolicyConditionContext) == 104);

// Policy update states.
constexpr uint32_t kPolicyUpdateRequested = 2;
constexpr uint32_t kPolicyUpdateApplied = 3;

class PolicyEngineServices {
 public:
  virtual ~PolicyEngineServices() = default;
  virtual bool policyNextPolicy(PolicyIterator* iterator) = 0;
  virtual void policyConditionContextInit(PolicyConditionContext* context, uint32_t flags) = 0;
  virtual bool policyRuleMatches(const Policy* policy, const PolicyRule* rule, const PolicyConditionContext* context,
                                 uint32_t flags) = 0;
  virtual void policyScheduleEvaluation(uint32_t triggerMask, uint32_t flags) = 0;
  virtual bool policyHasTriggers(uint32_t triggerMask) = 0;
  virtual bool rpcUpdateTriggersOnRPCThread(uint32_t flags) = 0;
  virtual uint32_t policyGetUpdateState() = 0;
  virtual void policySetConnectionState(uint32_t state) = 0;
  virtual void policyAppendAppGroupRequest(uint8_t* buffer, uint32_t size, uint32_t* offset) = 0;
};

// Installs the policy engine's services (null: no policy engine). The caller
// keeps ownership and removes them before destroying them.
void setPolicyEngineServices(PolicyEngineServices* services);

// Advances to the next loaded policy with a reference held on it and releases
// the previous one; false at the end.
bool policyNextPolicy(PolicyIterator* iterator);
// Fills the engine's part of the context; the caller sets the interface part.
void policyConditionContextInit(PolicyConditionContext* context, uint32_t flags);
// True when the rule's conditions hold for the context. Off the engine thread
// the evaluation runs there and the caller waits for the answer.
bool policyRuleMatches(const Policy* policy, const PolicyRule* rule, const PolicyConditionContext* context,
                       uint32_t flags);
// Schedules a re-evaluation of the triggers of the mask after 1000 ms; a mask
// outside the registered triggers is ignored.
void policyScheduleEvaluation(uint32_t triggerMask, uint32_t flags);
// True when triggers of the mask are registered.
bool policyHasTriggers(uint32_t triggerMask);
// Re-evaluates the triggers on the engine thread; true when something changed.
bool rpcUpdateTriggersOnRPCThread(uint32_t flags);
uint32_t policyGetUpdateState();
// Stores the tunnel connection state the policies are evaluated against.
void policySetConnectionState(uint32_t state);
// Appends an empty attribute 512 and one attribute 513 per application name of
// the policies' groups, as device-information records from *offset on (which
// always advances, so that a null buffer sizes the request).
void policyAppendAppGroupRequest(uint8_t* buffer, uint32_t size, uint32_t* offset);
