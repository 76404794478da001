// The rule walk the verdicts share (flow evaluation, DNS verdict, service
// parameters): the active rules of every loaded image by ascending priority;
// within one priority, images in the store's order and rules in image order.
// Each rule's active word is read once. Holds a reference on the image it
// visits. Any thread. Owned by the policy engine.
#pragma once

#include <cstdint>

#include "policy/policy_blob.h"
#include "policy/policy_services.h"

constexpr uint32_t kPolicyWalkNoPriority = 0xFFFFFFFF;

// visit(image, rule) returns true to end the walk (the image is released).
template <class Visit>
void policyWalkActiveRules(Visit&& visit) {
  uint32_t priority = 0;
  for (;;) {
    uint32_t next = kPolicyWalkNoPriority;
    PolicyBlob* cursor = nullptr;
    while (PolicyBlob* image = policyNextLoaded(&cursor)) {
      for (const PolicyRule& rule : policyArray<PolicyRule>(image, image->rules)) {
        if (rule.priority != priority) {
          if (rule.priority > priority && rule.priority < next) next = rule.priority;
          continue;
        }
        if (policyWordLoad(rule.active) == 0) continue;
        if (visit(static_cast<const PolicyBlob*>(image), rule)) {
          policyRelease(image, false);
          return;
        }
      }
    }
    if (next == kPolicyWalkNoPriority) return;
    priority = next;
  }
}

// The traffic actions (codes 1 to 7, parameter kind 1) of the active rules,
// in the walk's order: visit(image, rule, action, params) returns true to end it.
template <class Visit>
void policyWalkTrafficActions(Visit&& visit) {
  policyWalkActiveRules([&](const PolicyBlob* image, const PolicyRule& rule) {
    for (const PolicyAction& a : policyArray<PolicyAction>(image, rule.actions)) {
      if (a.code < kPolicyActionBlock || a.code > kPolicyActionAllowThru || a.kind != kPolicyParamTraffic) continue;
      const auto* params = policyRecordAt<PolicyTrafficParams>(image, policyActionU64(a));
      if (params && visit(image, rule, a, *params)) return true;
    }
    return false;
  });
}
