// The rule walk the verdicts share (flow evaluation, DNS verdict, service
// parameters): the active rules of every loaded image by ascending priority;
// within one priority, images in the store's order and rules in image order.
// Each rule's active word is read once. Holds a reference on every image it
// visits while it visits it. Any thread. Owned by the policy engine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "services/policy/policy_blob.h"
#include "services/policy/policy_services.h"
#include "policy/store/policy_store.h"

// "No next priority": above every 32-bit priority, so that a rule of
// priority 0xFFFFFFFF is walked like any other.
constexpr uint64_t kPolicyWalkNoPriority = uint64_t{1} << 32;

// The walk that rescans every image once per priority reached (for more
// images than the merged walk holds, or images without a rule index).
template <class Visit>
void policyWalkActiveRulesByRescan(Visit&& visit) {
  uint32_t priority = 0;
  for (;;) {
    uint64_t next = kPolicyWalkNoPriority;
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
    priority = static_cast<uint32_t>(next);
  }
}

// The most images the merged walk holds at once.
constexpr uint32_t kPolicyWalkMaxImages = 32;

// visit(image, rule) returns true to end the walk. The images listed when
// the walk starts are held for its duration and their priority-sorted rule
// indexes merged: each rule is looked at once.
template <class Visit>
void policyWalkActiveRules(Visit&& visit) {
  PolicyStore* store = policyStore();
  PolicyBlob* images[kPolicyWalkMaxImages];
  const uint32_t count = store ? store->acquireListed(images, kPolicyWalkMaxImages) : kPolicyWalkMaxImages + 1;
  if (count > kPolicyWalkMaxImages) {
    policyWalkActiveRulesByRescan(visit);
    return;
  }
  const uint32_t* index[kPolicyWalkMaxImages];
  const PolicyRule* rules[kPolicyWalkMaxImages];
  uint32_t ruleCount[kPolicyWalkMaxImages];
  uint32_t position[kPolicyWalkMaxImages];
  bool indexed = true;
  for (uint32_t i = 0; i < count; ++i) {
    index[i] = policyRuleIndex(images[i]);
    const std::span<const PolicyRule> span = policyArray<PolicyRule>(images[i], images[i]->rules);
    rules[i] = span.data();
    ruleCount[i] = static_cast<uint32_t>(span.size());
    position[i] = 0;
    if (!index[i] && ruleCount[i] != 0) indexed = false;
  }
  bool stopped = false;
  if (indexed) {
    for (;;) {
      uint64_t priority = kPolicyWalkNoPriority;
      for (uint32_t i = 0; i < count; ++i) {
        if (position[i] < ruleCount[i])
          priority = std::min<uint64_t>(priority, rules[i][index[i][position[i]]].priority);
      }
      if (priority == kPolicyWalkNoPriority) break;
      for (uint32_t i = 0; i < count && !stopped; ++i) {
        while (position[i] < ruleCount[i]) {
          const PolicyRule& rule = rules[i][index[i][position[i]]];
          if (rule.priority != priority) break;
          ++position[i];
          if (policyWordLoad(rule.active) == 0) continue;
          if (visit(static_cast<const PolicyBlob*>(images[i]), rule)) {
            stopped = true;
            break;
          }
        }
      }
      if (stopped) break;
    }
  }
  for (uint32_t i = 0; i < count; ++i) store->release(images[i], false);
  if (!indexed) policyWalkActiveRulesByRescan(visit);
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
