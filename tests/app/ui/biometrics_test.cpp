// The biometric check's outcomes through the authenticator's double: which
// policy is asked, that the answer goes out once from the main queue, that it
// keeps every key of the prompt and only "EventID" changes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/ui/prompts/biometrics.h"
#include "tests/app/model/model_fixture.h"
#include "tests/fixtures/fake_local_authenticator.h"

namespace biometrics_test {

using namespace krv::app;
using json = nlohmann::json;

class BiometricsTest : public krv::model_fixture::ModelTest {
 protected:
  BiometricsTest() {
    setLocalAuthenticatorFactory([this]() -> std::shared_ptr<LocalAuthenticator> { return context_; });
  }
  ~BiometricsTest() override { setLocalAuthenticatorFactory(nullptr); }

  std::vector<json> answers() {
    std::vector<json> out;
    for (const json& m : ipc_->messages())
      if (m.value("MessageType", -1) == kIpcAuthAnswer) out.push_back(m);
    return out;
  }

  std::shared_ptr<krv::testing::FakeLocalAuthenticator> context_ =
      std::make_shared<krv::testing::FakeLocalAuthenticator>();
};

TEST_F(BiometricsTest, OutcomesTable) {
  const struct {
    const char* what;
    bool context;
    bool canEvaluate;
    std::optional<bool> outcome;  // the person's answer when asked
    bool succeedIfNotEnrolled;
    int policy;
    int64_t event;
  } cases[] = {
      {"match", true, true, true, false, kLAPolicyDeviceOwnerAuthenticationWithBiometrics, 103},
      {"no match", true, true, false, false, kLAPolicyDeviceOwnerAuthenticationWithBiometrics, 80},
      {"no match, enrolment optional", true, true, false, true, kLAPolicyDeviceOwnerAuthentication, 80},
      {"no enrolled finger", true, false, std::nullopt, false, kLAPolicyDeviceOwnerAuthenticationWithBiometrics, 80},
      {"no device, enrolment optional", true, false, std::nullopt, true, kLAPolicyDeviceOwnerAuthentication, 103},
      {"no context", false, true, std::nullopt, false, 0, 80},
      {"no context, enrolment optional", false, true, std::nullopt, true, 0, 103},
  };
  for (const auto& c : cases) {
    ipc_->clear();
    context_ = c.context ? std::make_shared<krv::testing::FakeLocalAuthenticator>() : nullptr;
    if (context_) {
      context_->canEvaluate = c.canEvaluate;
      context_->cannotError = LocalAuthError{kLAErrorBiometryNotEnrolled, "no finger"};
    }
    json prompt = {{"AuthPromptType", 32}, {"EventID", 0}, {"Other", "kept"}};
    if (c.succeedIfNotEnrolled) prompt["SucceedIfNotEnrolled"] = "true";
    KRVBiometrics::processBiometricCheckWithData(prompt);
    EXPECT_TRUE(answers().empty()) << c.what << ": nothing is sent before the main queue runs";
    if (c.outcome) {
      ASSERT_EQ(context_->evaluatedPolicies, std::vector<int>{c.policy}) << c.what;
      EXPECT_EQ(context_->reasons[0], krv::Localizations::BiometricsReason());
      context_->finish(*c.outcome, *c.outcome ? std::nullopt
                                              : std::optional<LocalAuthError>({kLAErrorAuthenticationFailed, "x"}));
    } else if (context_) {
      EXPECT_TRUE(context_->evaluatedPolicies.empty()) << c.what << ": no sheet when it cannot run";
      EXPECT_EQ(context_->askedPolicies, std::vector<int>{c.policy}) << c.what;
    }
    pump();
    const auto sent = answers();
    ASSERT_EQ(sent.size(), 1u) << c.what;
    json expected = prompt;
    expected["EventID"] = c.event;
    expected["MessageType"] = kIpcAuthAnswer;
    EXPECT_EQ(sent[0], expected) << c.what << ": only EventID changes";
    EXPECT_FALSE(sent[0].contains("AuthAction")) << c.what;
  }
}

}  // namespace biometrics_test
