// The one test double of the policy engine's services (PolicyEngineServices):
// policies with rules and actions that the test adds, a rule matcher the test
// sets (every rule matches by default), the scheduled evaluations, trigger
// updates and connection states recorded, registered triggers, update state
// and application-group names set by the test. Counts the policy references
// the iteration holds, so a test can check that every one is released.
// Installs itself for its lifetime. Safe for concurrent use. Header only.
#pragma once

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "policy/policy_services.h"

namespace krv::testing {

class FakePolicyEngine final : public PolicyEngineServices {
 public:
  struct RuleSpec {
    uint32_t priority;
    std::vector<PolicyRuleAction> actions;
  };

  FakePolicyEngine() { setPolicyEngineServices(this); }
  ~FakePolicyEngine() override { setPolicyEngineServices(nullptr); }
  FakePolicyEngine(const FakePolicyEngine&) = delete;
  FakePolicyEngine& operator=(const FakePolicyEngine&) = delete;

  // Adds a loaded policy; returns it (its rules keep the order given).
  const Policy* addPolicy(const std::vector<RuleSpec>& rules) {
    std::lock_guard<std::mutex> g(mu_);
    Stored& s = stored_.emplace_back();
    for (const RuleSpec& r : rules) s.actions.emplace_back(r.actions);
    for (size_t i = 0; i < rules.size(); ++i) {
      s.rules.push_back(PolicyRule{rules[i].priority, static_cast<uint32_t>(s.actions[i].size()), s.actions[i].data()});
    }
    s.policy = Policy{static_cast<uint32_t>(s.rules.size()), s.rules.data()};
    return &s.policy;
  }

  // Whether a rule matches for a context; null: every rule matches.
  std::function<bool(const Policy*, const PolicyRule*, const PolicyConditionContext*)> matcher;

  // --- PolicyEngineServices ---
  bool policyNextPolicy(PolicyIterator* it) override {
    std::lock_guard<std::mutex> g(mu_);
    size_t next = 0;
    if (it->policy) {
      --referencesHeld_;
      next = reinterpret_cast<size_t>(it->position);
    }
    if (next >= stored_.size()) {
      *it = PolicyIterator{};
      return false;
    }
    ++referencesHeld_;
    it->policy = &stored_[next].policy;
    it->position = reinterpret_cast<void*>(next + 1);
    return true;
  }
  void policyConditionContextInit(PolicyConditionContext* context, uint32_t) override {
    *context = PolicyConditionContext{};
    context->engineState[0] = 0xC7;  // shows that the engine's part was filled
  }
  bool policyRuleMatches(const Policy* policy, const PolicyRule* rule, const PolicyConditionContext* context,
                         uint32_t) override {
    ++matchCalls;
    return matcher ? matcher(policy, rule, context) : true;
  }
  void policyScheduleEvaluation(uint32_t mask, uint32_t flags) override {
    std::lock_guard<std::mutex> g(mu_);
    evaluations_.emplace_back(mask, flags);
  }
  bool policyHasTriggers(uint32_t mask) override { return (registeredTriggers.load() & mask) != 0; }
  bool rpcUpdateTriggersOnRPCThread(uint32_t) override {
    ++triggerUpdates;
    return triggersChange.load();
  }
  uint32_t policyGetUpdateState() override { return updateState.load(); }
  void policySetConnectionState(uint32_t state) override {
    std::lock_guard<std::mutex> g(mu_);
    connectionStates_.push_back(state);
  }
  // An empty record 512, then one record 513 per name (UTF-16 with terminator).
  void policyAppendAppGroupRequest(uint8_t* buffer, uint32_t size, uint32_t* offset) override {
    std::vector<std::u16string> names;
    {
      std::lock_guard<std::mutex> g(mu_);
      names = appGroupNames_;
    }
    append(buffer, size, offset, 512, u"", 0);
    for (const auto& n : names) append(buffer, size, offset, 513, n.c_str(), static_cast<uint32_t>((n.size() + 1) * 2));
  }

  // --- what the test sets and reads ---
  std::atomic<uint32_t> registeredTriggers{0};
  std::atomic<uint32_t> updateState{0};
  std::atomic<bool> triggersChange{false};
  std::atomic<int> triggerUpdates{0};
  std::atomic<int> matchCalls{0};
  void setAppGroupNames(std::vector<std::u16string> names) {
    std::lock_guard<std::mutex> g(mu_);
    appGroupNames_ = std::move(names);
  }
  std::vector<std::pair<uint32_t, uint32_t>> evaluations() {
    std::lock_guard<std::mutex> g(mu_);
    return evaluations_;
  }
  std::vector<uint32_t> connectionStates() {
    std::lock_guard<std::mutex> g(mu_);
    return connectionStates_;
  }
  int referencesHeld() {
    std::lock_guard<std::mutex> g(mu_);
    return referencesHeld_;
  }

 private:
  struct Stored {
    std::deque<std::vector<PolicyRuleAction>> actions;
    std::vector<PolicyRule> rules;
    Policy policy{};
  };

  static void append(uint8_t* buffer, uint32_t size, uint32_t* offset, uint16_t id, const void* value, uint32_t length) {
    const uint32_t padded = (length + 3) & ~3u;
    if (buffer && *offset <= size && 4 + padded <= size - *offset) {
      uint8_t* p = buffer + *offset;
      p[0] = static_cast<uint8_t>(id);
      p[1] = static_cast<uint8_t>(id >> 8);
      p[2] = static_cast<uint8_t>(padded);
      p[3] = static_cast<uint8_t>(padded >> 8);
      std::memset(p + 4, 0, padded);
      if (length) std::memcpy(p + 4, value, length);
    }
    *offset += 4 + padded;
  }

  std::mutex mu_;
  std::deque<Stored> stored_;
  int referencesHeld_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> evaluations_;
  std::vector<uint32_t> connectionStates_;
  std::vector<std::u16string> appGroupNames_;
};

}  // namespace krv::testing
