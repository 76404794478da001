// The working record of one policy decision (PolicyDecision): the rule that
// decided, the reason and modifiers, the notification a rule asks for, the
// reputation seen, and how the flow matched the deciding action. Owned by
// whoever starts an evaluation; the matching functions of the policy engine
// write its match kind, group-matched flag and application group. Owned by
// the policy engine.
#pragma once

#include <cstdint>

#include "shared/guid.h"

// How the flow matched an action (match kind).
constexpr uint32_t kPolicyMatchNone = 0;
constexpr uint32_t kPolicyMatchApplication = 1;
constexpr uint32_t kPolicyMatchAddress = 2;
constexpr uint32_t kPolicyMatchHostName = 3;
constexpr uint32_t kPolicyMatchHostGroup = 4;
constexpr uint32_t kPolicyMatchReputation = 5;

// Reputation of a remote address: a risk value and up to ten categories.
struct ReputationSnapshot {
  uint32_t risk;
  uint32_t categories[10];
};
static_assert(sizeof(ReputationSnapshot) == 44);

struct PolicyDecision {
  uint32_t matched;        // 1 when a rule action decided
  char16_t ruleName[128];  // "implicit" until a rule decides, then its name and modifiers
  uint32_t reason;         // PolicyDecisionReason
  uint8_t hasCriteria;
  uint8_t localNet;
  uint8_t notify;
  uint8_t once;
  uint8_t provisional;
  uint8_t groupMatched;  // the remote address (not its name) matched the deciding item
  uint16_t swgProfileId;
  char16_t message[256];
  uint32_t eventLevel;
  ReputationSnapshot reputation;
  uint32_t matchKind;  // kPolicyMatch*
  Guid applicationGroup;
  Guid connectorGroup;
};

// Matched 0, rule name "implicit", everything else zero, event level 8 (Debug).
void policyInitDecision(PolicyDecision* decision);
