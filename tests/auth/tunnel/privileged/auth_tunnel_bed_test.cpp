// The client's authentication engine over the real tunnel against the test
// gateway: alice/CORP logs on with NTLMv2 at SMR 5.15 and the binding is
// bound; both ends derived the same record keys, so RPC data travels
// protected both ways.
#include <algorithm>
#include <sstream>

#include "auth/engine/keyx_events.h"
#include "security/client_identity/ima_client_identity.h"
#include "tests/auth/tunnel/privileged/auth_tunnel_bed_fixture.h"
#include "tests/fixtures/ima_test_keys.h"

namespace auth_tunnel_bed_test {

using namespace auth_tunnel_bed;

std::string describe(const std::optional<krv::gateway::GatewayAuthView>& v) {
  if (!v) return "no binding at the gateway";
  std::ostringstream out;
  out << "received";
  for (uint16_t t : v->received) out << " " << t;
  out << "; sent";
  for (uint16_t t : v->sent) out << " " << t;
  out << "; keyed " << v->keyed << " bound " << v->bound << " rejections " << v->rejections << " key messages refused " << v->keyMessagesRefused << " opened "
      << v->dataOpened << " refused " << v->dataRefused;
  return out.str();
}

TEST_F(AuthTunnelBedTest, AliceLogsOnWithNtlmAndDataFlowsProtectedBothWays) {
  krv::gateway::TestGateway* gateway = startAuthGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] {
    const auto v = gatewayView(gateway);
    return v && v->bound;
  })) << describe(gatewayView(gateway)) << " state " << stateOf(handle) << " disconnects "
       << (disconnectsCopy().empty() ? 0u : disconnectsCopy().front()) << authTrace() << " " << krv::gateway::gatewayStatsJson(gateway->stats());
  EXPECT_EQ(gatewayView(gateway)->account, "CORP\\alice");
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }))
      << "RPC data allowed once bound; " << hvxGetConnectionStatus(handle);
  const std::vector<uint8_t> message = rpcMessage(77, 1, 40);
  send(handle, message);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == message; }))
      << describe(gatewayView(gateway)) << " received " << receivedCopy().size() << " "
      << krv::gateway::gatewayStatsJson(gateway->stats()) << authTrace(30);
  const auto v = gatewayView(gateway);
  EXPECT_GE(v->dataOpened, 1u) << "the client's payload arrived sealed";
  EXPECT_EQ(v->dataRefused, 0u);
  EXPECT_TRUE(closeConnection(handle));
  EXPECT_EQ(events_.count(krv::auth::EV_SSI_RELEASE_CONTEXT), 1u) << "the binding released once";
}

}  // namespace auth_tunnel_bed_test

namespace auth_tunnel_bed_test {

// The gateway program with --auth plays the same conversation: the client
// logs on to it and its data comes back sealed.
TEST_F(AuthTunnelBedTest, TheGatewayProgramWithAuthLetsAliceLogOn) {
  auto process = bed_->spawnGateway({"--listen", std::string(krv::testing::kBedServiceAddress) + ":5008", "--echo-rpc",
                                     "--auth", "--account", "alice:Pa55word@CORP"});
  ASSERT_NE(process, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; })) << authTrace();
  const std::vector<uint8_t> message = rpcMessage(77, 2, 100);
  send(handle, message);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == message; })) << authTrace(30);
  EXPECT_TRUE(closeConnection(handle));
  EXPECT_EQ(process->stop(SIGTERM), 0);
}

// The program sends the cipher choice it is asked for (--auth-cipher): a
// key exchange in clear is refused with reason 49.
TEST_F(AuthTunnelBedTest, TheGatewayProgramSendsTheCipherChoiceAskedFor) {
  auto process = bed_->spawnGateway({"--listen", std::string(krv::testing::kBedServiceAddress) + ":5008", "--echo-rpc",
                                     "--auth", "--account", "alice:Pa55word@CORP", "--auth-cipher", "10:3"});
  ASSERT_NE(process, nullptr) << bed_->problem();
  startClient();
  startHost();
  ASSERT_NE(open(), 0u);
  ASSERT_TRUE(eventually([&] { return !disconnectsCopy().empty(); })) << authTrace();
  EXPECT_EQ(disconnectsCopy().front(), 49u);
  EXPECT_EQ(events_.count(krv::auth::EV_SSI_UNPROTECTED_SESSION_REFUSED), 1u);
  EXPECT_EQ(process->stop(SIGTERM), 0);
}

}  // namespace auth_tunnel_bed_test

namespace auth_tunnel_bed_test {

// A wrong password, and the right one whose AUTHENTICATE is changed in
// flight (one byte of NTProofStr): the gateway refuses the logon, the user is
// rejected (logged once) and asked again with the failure in the prompt;
// the user then disconnects and the connection ends, never opened to data.
class RefusedLogonTest : public AuthTunnelBedTest {
 protected:
  void run(bool tampered);
};

TEST_F(RefusedLogonTest, AWrongPasswordIsRejectedAndAskedAgainUntilTheUserLeaves) { run(false); }
TEST_F(RefusedLogonTest, ATamperedAuthenticateIsRejectedAndAskedAgainUntilTheUserLeaves) { run(true); }

void RefusedLogonTest::run(bool tampered) {
  GatewayAuthConfig config;
  config.tamperAuthenticate = tampered;
  krv::gateway::TestGateway* gateway = startAuthGateway(config);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  const std::u16string password = tampered ? u"Pa55word" : u"guess";
  startClient(password);
  startHost(u"alice", u"CORP", password, 1);
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] { return passwordPrompts().size() == 2; })) << describe(gatewayView(gateway)) << authTrace();
  EXPECT_EQ(gatewayView(gateway)->rejections, 1u);
  EXPECT_FALSE(gatewayView(gateway)->bound);
  EXPECT_EQ(events_.count(krv::auth::EV_SSI_LOGON_FAILED), 1u);
  const std::vector<uint8_t> again = passwordPrompts().back();
  uint32_t type = 0, status = 0, code = 0;
  std::memcpy(&type, again.data(), 4);
  std::memcpy(&status, again.data() + 32, 4);
  std::memcpy(&code, again.data() + 36, 4);
  EXPECT_EQ(type, 12u) << "a dialog this time";
  EXPECT_EQ(status, 0x80070001u) << "the logon failure shown";
  EXPECT_EQ(code, 1326u);
  EXPECT_NE(hvxGetConnectionStatus(handle), 0u) << "never opened to data";
  ASSERT_EQ(krv::testing::ScriptedPromptHost::answer(
                krv::testing::ScriptedPromptHost::userLeaves(again, AuthEventCode::DLG_USER_DISCONNECT)),
            kStatusSuccess);
  ASSERT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; })) << authTrace(30);
  // The session core hears of it on its own thread.
  EXPECT_TRUE(eventually([&] { return !disconnectsCopy().empty(); }));
  EXPECT_EQ(disconnectsCopy().size(), 1u);
}

}  // namespace auth_tunnel_bed_test

namespace auth_tunnel_bed_test {

// An expired password: the gateway asks for a change, the user gives a new
// one in the change prompt, the gateway's account takes it, and the logon
// with the new password binds (at SMR 5.15, and above after the implicit
// authentication, ending in the compound continuity exchange).
class PasswordChangeTest : public AuthTunnelBedTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    AuthTunnelBedTest::SetUp();
    imaSetTestKeySource(krv::testing::imaTestKey);
  }
  void TearDown() override {
    AuthTunnelBedTest::TearDown();
    imaSetTestKeySource(nullptr);
  }
};

TEST_P(PasswordChangeTest, AnExpiredPasswordIsChangedThenAliceIsBound) {
  setSetting(1071, u"0");  // a changed password is used at once
  GatewayAuthConfig config;
  config.smrMinor = GetParam();
  GatewayNtlmAccount account{u"alice", u"CORP", u"OldPass1"};
  account.passwordExpired = true;
  config.accounts.push_back(account);
  krv::gateway::TestGateway* gateway = startAuthGateway(config);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient(u"OldPass1");
  startHost(u"alice", u"CORP", u"OldPass1");
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] { return !promptsOfType(1).empty(); })) << describe(gatewayView(gateway)) << authTrace();
  std::vector<uint8_t> reply = promptsOfType(1).back();
  uint32_t status = 0;
  std::memcpy(&status, reply.data() + 32, 4);
  EXPECT_EQ(status, 0x80070014u) << "the password has expired";
  const uint32_t event = static_cast<uint32_t>(AuthEventCode::NEW_NTLM_PASSWORD);
  std::memcpy(reply.data() + 28, &event, 4);
  const std::u16string oldPassword = u"OldPass1", newPassword = u"NewPass2";
  std::memcpy(reply.data() + kNtlmChangePromptOldOffset, oldPassword.data(), oldPassword.size() * 2);
  std::memcpy(reply.data() + kNtlmChangePromptNewOffset, newPassword.data(), newPassword.size() * 2);
  setHostPassword(newPassword);
  ASSERT_EQ(krv::testing::ScriptedPromptHost::answer(reply), kStatusSuccess);
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }))
      << describe(gatewayView(gateway)) << authTrace(40);
  const auto accounts = auth_->accounts();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].password, u"NewPass2");
  EXPECT_FALSE(accounts[0].passwordExpired);
  EXPECT_EQ(gatewayView(gateway)->account, "CORP\\alice");
  EXPECT_TRUE(closeConnection(handle));
}

INSTANTIATE_TEST_SUITE_P(Smr, PasswordChangeTest, ::testing::Values(15u, 19u),
                         [](const auto& info) { return "5_" + std::to_string(info.param); });

}  // namespace auth_tunnel_bed_test

namespace auth_tunnel_bed_test {

// While bound: the gateway hands out a fast-reconnect token, which the client
// keeps and acknowledges; then the gateway asks for a re-authentication: the
// token is dropped, NTLM runs again and the keys are proved by a continuity
// exchange with the new NTLM session, and data flows on.
class ReauthenticationTest : public AuthTunnelBedTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReauthenticationTest, ATokenRefreshThenAReauthenticationWhileBound) {
  // With the parameter the gateway re-keys in the middle of the
  // re-authentication, before its continuity exchange.
  GatewayAuthConfig config;
  config.rekeyOnReauthentication = GetParam();
  krv::gateway::TestGateway* gateway = startAuthGateway(config);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; })) << authTrace();
  ASSERT_FALSE(aliceHoldsToken());
  ASSERT_EQ(onGatewayLoop(gateway, [&](uint32_t client) { return auth_->refreshToken(client); }), kStatusSuccess);
  ASSERT_TRUE(eventually([&] { return aliceHoldsToken(); })) << describe(gatewayView(gateway)) << authTrace(30);
  ASSERT_TRUE(eventually([&] {
    const auto r = gatewayView(gateway)->received;
    return std::count(r.begin(), r.end(), 67) == 1;
  })) << "the refresh is acknowledged; " << describe(gatewayView(gateway));

  ASSERT_EQ(onGatewayLoop(gateway,
                          [&](uint32_t client) { return auth_->requestReauthentication(client, alice_); }),
            kStatusSuccess);
  const uint32_t logons = GetParam() ? 3 : 2;  // the re-key's key message, then the continuity
  ASSERT_TRUE(eventually([&] { return gatewayView(gateway)->logons == logons; }))
      << describe(gatewayView(gateway)) << authTrace(40);
  EXPECT_FALSE(aliceHoldsToken()) << "a re-authentication drops the token";
  const auto r = gatewayView(gateway)->received;
  EXPECT_EQ(std::count(r.begin(), r.end(), 40), 1) << "the client's answer to the request";
  EXPECT_EQ(std::count(r.begin(), r.end(), 4), 2) << "two NTLM logons";
  const std::vector<uint8_t> message = rpcMessage(77, 3, 64);
  send(handle, message);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == message; }))
      << describe(gatewayView(gateway)) << authTrace(30);
  EXPECT_EQ(gatewayView(gateway)->dataRefused, 0u);
  EXPECT_TRUE(closeConnection(handle));
}

INSTANTIATE_TEST_SUITE_P(Gateway, ReauthenticationTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "RekeyedOnTheWay" : "Plain"; });

}  // namespace auth_tunnel_bed_test

namespace auth_tunnel_bed_test {

// A re-key the gateway starts while bound, with data flowing both ways: the
// client answers with its key message and every message comes back, sealed
// first under the old keys, then under the new ones.
TEST_F(AuthTunnelBedTest, AGatewayRekeyWhileDataFlows) {
  krv::gateway::TestGateway* gateway = startAuthGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; })) << authTrace();
  std::vector<uint8_t> expected;
  for (uint32_t i = 0; i < 40; ++i) {
    const std::vector<uint8_t> m = rpcMessage(77, i, 50);
    expected.insert(expected.end(), m.begin(), m.end());
    send(handle, m);
    if (i == 10) {
      ASSERT_EQ(onGatewayLoop(gateway, [&](uint32_t client) { return auth_->rekey(client); }), kStatusSuccess);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(eventually([&] { return gatewayView(gateway)->logons == 2; }))
      << describe(gatewayView(gateway)) << authTrace(40);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == expected; }))
      << receivedCopy().size() << " of " << expected.size() << "; " << describe(gatewayView(gateway)) << authTrace(30);
  EXPECT_EQ(gatewayView(gateway)->dataRefused, 0u);
  EXPECT_TRUE(disconnectsCopy().empty());
  EXPECT_TRUE(closeConnection(handle));
}

}  // namespace auth_tunnel_bed_test

namespace auth_tunnel_bed_test {

// The gateway goes silent while the binding waits for its next
// conversation: the client's data makes no progress, the tunnel gives up
// after its total retransmission time (cut to 1.5 s here) with reason 6, and
// the binding is released once with that reason.
TEST_F(AuthTunnelBedTest, ASilentGatewayEndsTheBoundConnectionByTheTunnelsTimeout) {
  krv::gateway::TestGateway* gateway = startAuthGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t handle = open();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; })) << authTrace();
  HvxConnection* record = hvxLookupConnection(handle, 0);
  ASSERT_NE(record, nullptr);
  __atomic_store_n(&record->ulMaxTotalRetxTimeout, 1500u, __ATOMIC_RELAXED);
  gateway->setSilence(true);
  send(handle, rpcMessage(77, 9, 20));
  ASSERT_TRUE(eventually([&] { return !disconnectsCopy().empty(); })) << authTrace(30);
  EXPECT_EQ(disconnectsCopy(), (std::vector<uint32_t>{6})) << "no progress";
  EXPECT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; })) << authTrace(30);
  const auto released = events_.withId(krv::auth::EV_SSI_RELEASE_CONTEXT.id);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].arguments.at(1).u32(), 6u) << "released with the tunnel's reason";
}

}  // namespace auth_tunnel_bed_test

namespace auth_tunnel_bed_test {

// Two connections in a row for alice: the first logs on with the stored
// credentials and holds her entity; the second finds it held and logs on
// with the same secret, without asking the user and without a refusal.
TEST_F(AuthTunnelBedTest, ASecondConnectionLogsOnWithTheHeldCredentialsWithoutAPrompt) {
  krv::gateway::TestGateway* gateway = startAuthGateway();
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t first = open();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(first) == 0; })) << authTrace();
  const size_t promptsAfterFirst = passwordPrompts().size();
  EXPECT_TRUE(promptsOfType(12).empty()) << "the first logon used the stored credentials";
  ASSERT_TRUE(closeConnection(first));

  const uint32_t second = open();
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(second) == 0; })) << authTrace(40);
  EXPECT_EQ(passwordPrompts().size(), promptsAfterFirst) << "no prompt for the held entity" << authTrace(40);
  const std::vector<uint8_t> message = rpcMessage(77, 4, 32);
  send(second, message);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == message; })) << authTrace(30);
  // The gateway marks the binding on its own thread when it takes the
  // client's key message, which the client need not wait for before it
  // counts itself connected: read once the gateway has had it.
  uint32_t rejections = 0, bound = 0;
  EXPECT_TRUE(eventually([&] {
    rejections = 0;
    bound = 0;
    for (uint32_t client : gateway->clients()) {
      if (const auto v = auth_->view(client)) {
        rejections += v->rejections;
        bound += v->bound ? 1 : 0;
      }
    }
    return bound >= 1;
  })) << "no binding at the gateway among " << gateway->clients().size() << " clients: "
      << describe(gatewayView(gateway)) << " " << krv::gateway::gatewayStatsJson(gateway->stats()) << authTrace(40);
  EXPECT_EQ(rejections, 0u) << "the second AUTHENTICATE carried the password";
  EXPECT_TRUE(closeConnection(second));
}

}  // namespace auth_tunnel_bed_test

namespace auth_tunnel_bed_test {

// The gateway chooses the message encryption id (attribute 13) and the
// real-time cipher (attribute 31) of its key exchange: at SMR 5.15 after
// NTLMv2, above after the implicit authentication. With
// "AllowUnprotectedSessions" off, id 10 (everything in clear) and choice 0
// (the null cipher) end the binding with reason 49 and the event before
// the client sends its key message, so nothing leaves in clear; on, or
// with protected choices, alice is bound and data flows.
struct ChoiceCase {
  const char* name;
  uint32_t smrMinor;
  bool allow;
  uint32_t encryptionId, realTimeCipher;
  bool refused;
};

class UnprotectedChoiceTest : public AuthTunnelBedTest, public ::testing::WithParamInterface<ChoiceCase> {
 protected:
  void TearDown() override {
    AuthTunnelBedTest::TearDown();
    imaSetTestKeySource(nullptr);
  }
};

TEST_P(UnprotectedChoiceTest, TheGatewaysCipherChoices) {
  const ChoiceCase& k = GetParam();
  imaSetTestKeySource(krv::testing::imaTestKey);
  ASSERT_EQ(krv::configSetDword(k.allow ? 1 : 0, "AllowUnprotectedSessions", nullptr, krv::ConfigScope::Global),
            kStatusSuccess);
  GatewayAuthConfig config;
  config.smrMinor = k.smrMinor;
  config.keyx.encryptionId = k.encryptionId;
  config.keyx.realTimeCipher = k.realTimeCipher;
  krv::gateway::TestGateway* gateway = startAuthGateway(config);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  if (k.refused) {
    ASSERT_TRUE(eventually([&] { return !disconnectsCopy().empty(); })) << describe(gatewayView(gateway)) << authTrace();
    EXPECT_EQ(disconnectsCopy().front(), 49u);
    const auto refusals = events_.withId(krv::auth::EV_SSI_UNPROTECTED_SESSION_REFUSED.id);
    ASSERT_EQ(refusals.size(), 1u) << authTrace();
    EXPECT_EQ(refusals[0].level, kEvtLevelError);
    const auto views = auth_->views();  // the connection has ended
    ASSERT_EQ(views.size(), 1u);
    const krv::gateway::GatewayAuthView* v = &views.begin()->second;
    EXPECT_EQ(v->account, k.smrMinor > 15 ? "" : "CORP\\alice") << "refused after the logon";
    EXPECT_FALSE(v->keyed) << "no client key message";
    EXPECT_EQ(v->keyMessagesRefused, 0u) << "no client key message";
    EXPECT_EQ(v->dataOpened + v->dataRefused, 0u) << "no data";
    EXPECT_NE(hvxGetConnectionStatus(handle), 0u) << "never opened to data";
    EXPECT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; })) << authTrace(30);
    return;
  }
  ASSERT_TRUE(eventually([&] {
    const auto v = gatewayView(gateway);
    return v && v->bound;
  })) << describe(gatewayView(gateway)) << authTrace();
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; })) << authTrace(30);
  const std::vector<uint8_t> message = rpcMessage(77, 11, 40);
  send(handle, message);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == message; })) << describe(gatewayView(gateway)) << authTrace(30);
  EXPECT_EQ(events_.count(krv::auth::EV_SSI_UNPROTECTED_SESSION_REFUSED), 0u);
  EXPECT_TRUE(closeConnection(handle));
}

INSTANTIATE_TEST_SUITE_P(
    Choices, UnprotectedChoiceTest,
    ::testing::Values(ChoiceCase{"Aes256", 15, false, 7, 3, false},
                      ChoiceCase{"ClearRefused", 15, false, 10, 3, true},
                      ChoiceCase{"NullRealTimeRefused", 15, false, 7, 0, true},
                      ChoiceCase{"ClearAllowed", 15, true, 10, 3, false},
                      ChoiceCase{"NullRealTimeAllowed", 15, true, 7, 0, false},
                      ChoiceCase{"Aes128SameAsQor", 15, false, 5, 4, false},
                      ChoiceCase{"ClearRefusedAtSmr5_19", 19, false, 10, 3, true},
                      ChoiceCase{"NullRealTimeRefusedAtSmr5_19", 19, false, 7, 0, true},
                      ChoiceCase{"BothAllowedAtSmr5_19", 19, true, 10, 0, false}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

}  // namespace auth_tunnel_bed_test
