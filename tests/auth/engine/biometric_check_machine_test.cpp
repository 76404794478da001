// The BiometricCheck machine under the Binding machine, with the prompt
// bridge on a real entity table and the host's answers through the bridge.
#include <gtest/gtest.h>

#include "auth/engine/auth_entity_table.h"
#include "auth/engine/binding_machine.h"
#include "auth/engine/prompt_bridge.h"
#include "tests/auth/engine/binding_machine_fixture.h"
#include "tests/auth/engine/prompt_table_fixture.h"

namespace biometric_check_machine_test {

using E = AuthEventCode;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

class BiometricTest : public prompt_table_fixture::PromptTableTest {
 protected:
  void SetUp() override {
    PromptTableTest::SetUp();
    AuthBindingChildMakers m = authBindingChildMakers();
    m.biometricCheck = authMakeBiometricCheckTreeCtx;
    authSetBindingChildMakers(m);
    setSetting(1193, u"1");
  }
  void toCheck(uint8_t userOnly = 0) {
    start(1, 0, 0, userOnly);
    postU32(E::USER_CONNECTED, user_);
  }
  // The host answers the biometric prompt with the event.
  void hostAnswers(E event) { PromptTableTest::hostAnswers(event, 32); }
};

TEST(BiometricPromptRecord, Layout) {
  const Bytes expected = {32, 0, 0, 0, 16, 0, 0, 0, 0x67, 0x19, 0x03, 0x04, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          8,  0, 0, 0, 80, 0, 0, 0, 1,    0,    0,    0};
  EXPECT_EQ(authBiometricPromptRecord(0x04031967, 2, true), expected);
  EXPECT_EQ(authBiometricPromptRecord(0x04031967, 2, false)[32], 0);
}

TEST_F(BiometricTest, ConfirmedCheckGoesOnToTheServiceWait) {
  toCheck();
  ASSERT_EQ(state(), "WaitOnBiometricsComplete");
  const auto shown = prompts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], authBiometricPromptRecord(id_, user_, true));
  EXPECT_EQ(table_.authEntityGetPendingPrompts(user_), 16u);
  hostAnswers(E::BIOMETRIC_CHECK_SUCCESS);
  EXPECT_EQ(table_.authEntityGetPendingPrompts(user_), 0u);
  EXPECT_EQ(state(), "WaitOnZanServReady");
  EXPECT_TRUE(serviceAnswers());
}

TEST_F(BiometricTest, SkippedForUserOnlyAndAfterReason12) {
  toCheck(1);
  EXPECT_EQ(state(), "WaitOnZanServReady");
  EXPECT_TRUE(prompts().empty());
  authBindingTeardown(&b());
  entities_.setLastReasonOf(user_, 12);
  toCheck();
  EXPECT_EQ(state(), "WaitOnZanServReady");
  EXPECT_TRUE(prompts().empty());
}

TEST_F(BiometricTest, DialogsQuelledDisconnectAtOnce) {
  ASSERT_EQ(krv::configSetDword(1, "AllDialogQuell", nullptr, krv::ConfigScope::ProfileSettings), kStatusSuccess);
  toCheck();
  EXPECT_TRUE(prompts().empty());
  EXPECT_EQ(terminations(), Strings{"8007000a 51"});
  EXPECT_EQ(state(), "WaitOnSsiRelease");
  EXPECT_EQ(b().internalUnbind, 1);
}

TEST_F(BiometricTest, DeclinedFromTheDialogOrTheAppEndsWith150) {
  // The dialog's own cancel releases the prompt kind.
  toCheck();
  hostAnswers(E::DLG_USER_CANCEL);
  EXPECT_EQ(b().getErrorReason(), 150u);
  EXPECT_EQ(table_.authEntityGetPendingPrompts(user_), 0u);
  EXPECT_EQ(prompts().size(), 1u);
  EXPECT_EQ(state(), "WaitOnSsiRelease");
  authBindingTeardown(&b());

  // The app's general cancel withdraws the prompt on display.
  toCheck();
  ASSERT_EQ(prompts().size(), 2u);
  post(E::USER_CANCEL);
  EXPECT_EQ(b().getErrorReason(), 150u);
  const auto shown = prompts();
  ASSERT_EQ(shown.size(), 3u);
  AuthPromptRecord close{};
  std::memcpy(&close, shown.back().data(), sizeof close);
  EXPECT_EQ(close.type, 17u);
  EXPECT_EQ(close.entityId, user_);
}

}  // namespace biometric_check_machine_test
