// The one test double of LocalAuthenticator (the biometric check's context,
// client/qz/osx/TessaruClient/ui/prompts/biometrics.h): answers
// canEvaluatePolicy as scripted and keeps the evaluation's reply until the
// test gives the outcome with finish(). Header only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/qz/osx/TessaruClient/ui/prompts/biometrics.h"

namespace krv::testing {

class FakeLocalAuthenticator final : public app::LocalAuthenticator {
 public:
  bool canEvaluatePolicy(int policy, std::optional<app::LocalAuthError>* error) override {
    askedPolicies.push_back(policy);
    if (!canEvaluate && error) *error = cannotError;
    return canEvaluate;
  }
  void evaluatePolicy(int policy, const std::string& reason, Reply reply) override {
    evaluatedPolicies.push_back(policy);
    reasons.push_back(reason);
    pending = std::move(reply);
  }
  // Gives the pending evaluation its outcome; false when none waits.
  bool finish(bool success, std::optional<app::LocalAuthError> error = std::nullopt) {
    if (!pending) return false;
    Reply r = std::move(pending);
    pending = nullptr;
    r(success, error);
    return true;
  }

  bool canEvaluate = true;
  std::optional<app::LocalAuthError> cannotError;
  std::vector<int> askedPolicies;
  std::vector<int> evaluatedPolicies;
  std::vector<std::string> reasons;
  Reply pending;
};

}  // namespace krv::testing
