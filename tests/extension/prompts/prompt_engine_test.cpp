// The prompt bridge against the authentication engine: the credential dialog
// of a binding asks for the profile's credentials and then for the user's,
// and what the bridge hands back reaches the waiting machine.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "auth/engine/auth_entity_table.h"
#include "auth/engine/binding_machine.h"
#include "auth/engine/prompt_bridge.h"
#include "extension/prompts/auth_prompt_bridge.h"
#include "system_vpn/vpn_configuration_store.h"
#include "session/extension_state/vpn_extension_info.h"
#include "shared/shared_user_defaults.h"
#include "tests/auth/engine/binding_machine_fixture.h"
#include "tests/fixtures/fake_extension_services.h"
#include "tests/fixtures/quiet_entity_outlet.h"

namespace prompt_engine_test {

using binding_machine_fixture::childLog;
using binding_machine_fixture::makeChild;
using E = AuthEventCode;
using Bytes = std::vector<uint8_t>;

inline constexpr char kAttempt[] = "attempt";

uint32_t typeOf(const Bytes& r) {
  uint32_t v = 0;
  std::memcpy(&v, r.data(), 4);
  return v;
}

class PromptEngineTest : public binding_machine_fixture::BindingMachineTest {
 protected:
  void SetUp() override {
    BindingMachineTest::SetUp();
    VpnExtensionInfo::resetForTesting();
    AuthBindingChildMakers m = authBindingChildMakers();
    m.userAuth = authMakeUserAuthTreeCtx;
    m.gettingCreds = authMakeGettingCredsTreeCtx;
    m.windowsCreds = authMakeGetWindowsCredsTreeCtx;
    m.usernameCred = authMakeGetUsernameCredTreeCtx;
    m.otpCreds = authMakeGetOTPCredsTreeCtx;
    m.certCreds = authMakeGetCertCredsTreeCtx;
    m.authenticateUser = makeChild<kAttempt>;
    authSetBindingChildMakers(m);
    ASSERT_EQ(table_.authEntityTableInit(), kStatusSuccess);
    authPromptBridgeSetTable(&table_);
    authPromptBridgeReset();
    user_ = table_.authEntityCreate(1000, u"alice", kAuthPresenceAtTray);
    setSetting(1142, u"0");
  }
  void TearDown() override {
    authPromptBridgeReset();
    authPromptBridgeSetTable(nullptr);
    table_.authEntityTableShutdown();
    VpnExtensionInfo::resetForTesting();
    BindingMachineTest::TearDown();
  }
  void toDialog() {
    start(1, 0, 1);
    postU32(E::USER_CONNECTED, user_);
    ASSERT_TRUE(serviceAnswers());
    b().setServerSmrVersion(5, 15);
    b().userCredentialType = 1;
    AuthStatusRecord none{0, 0, 0, 0, 0, 0, 0xFFFFFFFFu};
    b().setCredentialSelection(&none);
    childLog().clear();
    finish(E::BEGIN_USER_AUTH);
  }
  std::vector<Bytes> prompts() {
    std::vector<Bytes> out;
    for (const auto& [kind, data] : session_.notifications())
      if (kind == kAuthPromptNotifyKind) out.push_back(data);
    return out;
  }
  // What the session core does with notification 28 in the extension.
  void extensionReceives(const Bytes& record) {
    ASSERT_EQ(krv::handleAuthPromptRequest(reinterpret_cast<const AuthPromptRecord*>(record.data())), kStatusSuccess);
    drain();
  }
  void storeProfileCredentials() {
    const std::string user = "alice", ref = "corp", password = "s3cret";
    ASSERT_EQ(krv::configSetUtf8String(user.c_str(), 5, "ProfileUser", nullptr, krv::ConfigScope::ProfileSettings),
              kStatusSuccess);
    ASSERT_EQ(krv::configSetBinary(ref.data(), 4, "ProfilePasswordRef", nullptr, krv::ConfigScope::ProfileSettings),
              kStatusSuccess);
    const krv::platform::GenericPasswordKey key{krv::kAppGroupIdentifier, krv::netext::kVpnPasswordService, ref};
    ASSERT_EQ(config_.keychain->addGenericPassword(
                  key, krv::platform::KeychainAccessibility::AfterFirstUnlock,
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size())),
              krv::platform::kKeychainSuccess);
  }

  krv::testing::QuietEntityOutlet outlet_;
  AuthEntityTable table_{&outlet_};
  uint32_t user_ = 0;
  krv::testing::FakeExtensionServices services_;
};

TEST_F(PromptEngineTest, ProfileCredentialsAnswerTheSilentRequest) {
  storeProfileCredentials();
  toDialog();
  auto shown = prompts();
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_EQ(typeOf(shown[0]), 16u);
  extensionReceives(shown[0]);
  EXPECT_TRUE(entities_.called("store-credentials " + std::to_string(user_)));
  EXPECT_EQ(entities_.secretOf(user_), u"s3cret");
  EXPECT_EQ(childLog().back(), "attempt INIT_ACTION");
  EXPECT_TRUE(services_.notifications().empty()) << "the application is not asked";
  EXPECT_EQ(VpnExtensionInfo::getPendingAuthRequest(), nullptr);
}

TEST_F(PromptEngineTest, WithoutStoredCredentialsTheUserAnswersThroughTheApplication) {
  toDialog();
  auto shown = prompts();
  ASSERT_EQ(shown.size(), 1u);
  extensionReceives(shown[0]);  // nothing stored: NO_DEFAULT_CREDS, and the engine asks the user
  shown = prompts();
  ASSERT_EQ(shown.size(), 2u);
  ASSERT_EQ(typeOf(shown[1]), 12u);
  extensionReceives(shown[1]);
  const auto dictionary = VpnExtensionInfo::copyAuthPromptInfo();
  EXPECT_EQ(dictionary.at("AuthPromptType"), krv::platform::PlistValue(12));
  ASSERT_EQ(krv::handleAuthPromptResponse(VpnExtensionInfo::getPendingAuthRequest(),
                                          {{"AuthAction", "AuthActionAnswer"},
                                           {"AuthName", "alice"},
                                           {"AuthDomain", "CORP"},
                                           {"AuthPassword", "typed"}}),
            kStatusSuccess);
  drain();
  EXPECT_EQ(entities_.secretOf(user_), u"typed");
  EXPECT_EQ(childLog().back(), "attempt INIT_ACTION");
}

TEST_F(PromptEngineTest, CancelFromTheApplicationDisconnects) {
  toDialog();
  extensionReceives(prompts()[0]);
  auto shown = prompts();
  ASSERT_EQ(shown.size(), 2u);
  extensionReceives(shown[1]);
  krv::handleAuthPromptCancel(VpnExtensionInfo::getPendingAuthRequest());
  drain();
  EXPECT_EQ(table_.authEntityGetPendingPrompts(user_), 0u);
  EXPECT_TRUE(entities_.called("clear-session " + std::to_string(user_)));
  EXPECT_TRUE(childLog().empty()) << "no attempt starts";
  EXPECT_EQ(entities_.secretOf(user_), u"");
}

}  // namespace prompt_engine_test
