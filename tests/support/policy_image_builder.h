// Builds small, valid policy images (services/policy/policy_blob.h) for tests: a name,
// type, id, class and feature flags, and rules with a priority, a name and
// actions whose values are plain numbers (parameter kinds 0, 2, 4 and 7).
// The shared policy double loads them; store tests load them like compiled
// documents. Items follow the parser's order (rule strings, then each rule's
// conditions and actions, then the rule array and the policy name). Header
// only.
//
//   std::vector<uint8_t> image = PolicyImageBuilder(u"Roaming")
//       .rule(0).action(kPolicyActionInterfaceBias, kPolicyParamEnum, 10)
//       .rule(5).action(kPolicyActionLocalPrint, kPolicyParamBoolean, 1)
//       .build();
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "services/policy/policy_blob.h"

namespace krv::testing {

class PolicyImageBuilder {
 public:
  explicit PolicyImageBuilder(std::u16string name = u"test policy", uint32_t policyType = kPolicyTypeServerDocument,
                              uint32_t policyId = 0)
      : name_(std::move(name)), type_(policyType), id_(policyId) {}

  PolicyImageBuilder& classFlag(uint32_t flag) {
    classFlag_ = flag;
    return *this;
  }
  PolicyImageBuilder& featureFlags(uint32_t flags) {
    featureFlags_ = flags;
    return *this;
  }
  // Starts a rule; the actions that follow belong to it.
  PolicyImageBuilder& rule(uint32_t priority, std::u16string name = u"rule") {
    rules_.push_back(Rule{priority, std::move(name), {}});
    return *this;
  }
  PolicyImageBuilder& action(uint32_t code, uint32_t kind, uint64_t value) {
    if (rules_.empty()) rule(100);
    PolicyAction a{};
    a.code = code;
    a.kind = kind;
    a.value = value;
    rules_.back().actions.push_back(a);
    return *this;
  }

  std::vector<uint8_t> build() const {
    std::vector<uint8_t> image(sizeof(PolicyBlobHeader), 0);
    std::vector<PolicyRule> rules;
    for (const Rule& r : rules_) {
      PolicyRule rule{};
      rule.priority = r.priority;
      rule.name = appendText(image, r.name);
      if (!r.actions.empty()) {
        rule.actions =
            BlobRef{r.actions.size(), append(image, r.actions.data(), r.actions.size() * sizeof(PolicyAction))};
      }
      rules.push_back(rule);
    }
    PolicyBlobHeader header{};
    if (!rules.empty())
      header.rules = BlobRef{rules.size(), append(image, rules.data(), rules.size() * sizeof(PolicyRule))};
    header.name = appendText(image, name_);
    header.totalLength = image.size();
    header.policyType = type_;
    header.policyId = id_;
    header.classFlag = classFlag_;
    header.featureFlags = featureFlags_;
    std::memcpy(image.data(), &header, sizeof header);
    return image;
  }

 private:
  struct Rule {
    uint32_t priority;
    std::u16string name;
    std::vector<PolicyAction> actions;
  };

  static uint64_t append(std::vector<uint8_t>& image, const void* data, size_t size) {
    const uint64_t offset = image.size();
    image.insert(image.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    image.resize((image.size() + 3) & ~size_t{3}, 0);
    return offset;
  }
  static BlobRef appendText(std::vector<uint8_t>& image, const std::u16string& text) {
    if (text.empty()) return BlobRef{0, 0};
    return BlobRef{text.size() + 1, append(image, text.c_str(), (text.size() + 1) * sizeof(char16_t))};
  }

  std::u16string name_;
  uint32_t type_;
  uint32_t id_;
  uint32_t classFlag_ = 0;
  uint32_t featureFlags_ = 0;
  std::vector<Rule> rules_;
};

}  // namespace krv::testing
