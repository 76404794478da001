// Flow rule evaluation: the decision for one flow (or one destination without
// a flow) against the loaded policies. A few checks no policy overrides run
// first (encrypted DNS, bypass), then the active rules are walked in priority
// order until a traffic action applies, its code is mapped to a PolicyResult,
// and a fixed series of safeguards adjusts the result for the addresses
// involved (local networks, the bound adapter, IPv6, tunnel DNS servers,
// loopback, multicast and broadcast). How it decided goes into a
// PolicyDecision: the rule's name with modifier texts, a reason, flags and
// the groups the flow matched.
//
// Runs on the caller's thread, on any number of threads at once; it takes no
// lock of its own. Owned by the policy engine; the per-flow verdict, the DNS
// verdict and the network tests' tunnelled-or-blocked probe call it.
#pragma once

#include <cstdint>

#include "services/policy/policy_blob.h"
#include "services/policy/policy_services.h"
#include "services/policy/policy_decision.h"

// Reasons recorded in a decision.
constexpr uint32_t kPolicyReasonLocalNet = 2;
constexpr uint32_t kPolicyReasonLoopback = 3;
constexpr uint32_t kPolicyReasonBindAdapter = 4;
constexpr uint32_t kPolicyReasonBindPassthruVip = 5;
constexpr uint32_t kPolicyReasonBindAllowVipDns = 6;
constexpr uint32_t kPolicyReasonBindAllowVipPerApp = 7;
constexpr uint32_t kPolicyReasonReputationBlock = 8;
constexpr uint32_t kPolicyReasonBlockIpv6 = 9;
constexpr uint32_t kPolicyReasonLinkLocalMulticast = 10;
constexpr uint32_t kPolicyReasonMulticast = 11;
constexpr uint32_t kPolicyReasonBroadcast = 12;
constexpr uint32_t kPolicyReasonNotConnected = 13;
constexpr uint32_t kPolicyReasonEncryptedDns = 17;
constexpr uint32_t kPolicyReasonUnblockVipDns = 22;
constexpr uint32_t kPolicyReasonNeverConnected = 23;
constexpr uint32_t kPolicyReasonTcpDns = 24;

// The action code of the pending decision, inside the engine.
constexpr int32_t kPolicyActionPending = -1;

// The result of an action code (0: no rule decided).
uint32_t policyActionResult(int32_t actionCode);

// The DNS name of the remote address as the DNS-snooping cache knows it.
struct PolicyNameRecord {
  const char* name;  // lower-case UTF-8; null: none
  uint16_t connectorGroupIndex;
  uint8_t passthrough;
};

// Whether one traffic action applies to the flow (applications, include list,
// exclude list, application group, reputation lists; the first failing test
// decides).
bool policyMatchAction(const char16_t* appName, const SilSockAddress* local, const SilSockAddress* remote,
                       uint8_t protocol, const PolicyNameRecord& name, uint8_t inboundTcp, const PolicyBlob* image,
                       const PolicyTrafficParams& params, ReputationSnapshot* reputation, uint8_t* provisional,
                       PolicyDecision* decision);

// The decision for one flow. `adjusted` (cleared by the caller) is set when a
// built-in policy or a safeguard decided; `final` never gives
// POLICY_RESULT_PENDING.
uint32_t policyEvaluateFlow(uint32_t kind, const char16_t* appName, uint64_t appId, const SilSockAddress* local,
                            const SilSockAddress* remote, uint32_t ifIndex, uint8_t inboundTcp, uint8_t* adjusted,
                            uint8_t protocol, uint8_t final, PolicyDecision* decision);

// Appends a modifier text to the decision's rule name (cut when it does not fit).
void policyAppendModifier(PolicyDecision* decision, const char16_t* text);
