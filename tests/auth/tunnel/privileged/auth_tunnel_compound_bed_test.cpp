// The client's authentication engine over the real tunnel against a test
// gateway above SMR 5.15: the implicit authentication keys the binding
// before any user is named, alice logs on with NTLMv2 on the encrypted
// binding, and the compound continuity exchange (signer keys compounded
// from the session keys, the NTLM material and both nonces) binds her; a
// later connection presents her fast-reconnect token and is bound by the
// continuity exchange alone.
#include <algorithm>
#include <sstream>

#include "auth/engine/keyx_events.h"
#include "security/client_identity/ima_client_identity.h"
#include "testing/gateway/auth/gateway_web_login_method.h"
#include "tests/auth/tunnel/privileged/auth_tunnel_bed_fixture.h"
#include "tests/fixtures/ima_test_keys.h"

namespace auth_tunnel_compound_bed_test {

using namespace auth_tunnel_bed;

std::string describeCompound(const std::optional<krv::gateway::GatewayAuthView>& v) {
  if (!v) return "no binding at the gateway";
  std::ostringstream out;
  out << "received";
  for (uint16_t t : v->received) out << " " << t;
  out << "; sent";
  for (uint16_t t : v->sent) out << " " << t;
  out << "; implicit " << v->implicitDone << " (" << v->implicitError << ") keyed " << v->keyed << " bound "
      << v->bound << " fr " << v->viaFastReconnect << " rejections " << v->rejections << " refused answers "
      << v->keyMessagesRefused << " opened " << v->dataOpened << " refused " << v->dataRefused;
  return out.str();
}

class CompoundBedBase : public AuthTunnelBedTest {
 protected:
  void SetUp() override {
    AuthTunnelBedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The client identity's RSA keys come from the test pool.
    imaSetTestKeySource(krv::testing::imaTestKey);
  }
  void TearDown() override {
    AuthTunnelBedTest::TearDown();
    imaSetTestKeySource(nullptr);
  }
  // One connection up to bound at the gateway and open to data.
  uint32_t openBound(krv::gateway::TestGateway* gateway) {
    const uint32_t handle = open();
    EXPECT_NE(handle, 0u);
    EXPECT_TRUE(eventually([&] {
      const auto v = gatewayView(gateway);
      return v && v->bound;
    })) << describeCompound(gatewayView(gateway))
        << " state " << stateOf(handle) << authTrace();
    EXPECT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; }))
        << "RPC data allowed once bound; " << hvxGetConnectionStatus(handle) << authTrace(30);
    return handle;
  }
  void echoes(uint32_t handle, uint32_t id, krv::gateway::TestGateway* gateway) {
    const std::vector<uint8_t> message = rpcMessage(77, id, 48);
    std::vector<uint8_t> expected = receivedCopy();
    expected.insert(expected.end(), message.begin(), message.end());
    send(handle, message);
    EXPECT_TRUE(eventually([&] { return receivedCopy() == expected; }))
        << describeCompound(gatewayView(gateway)) << authTrace(30);
  }
};

class CompoundBedTest : public CompoundBedBase, public ::testing::WithParamInterface<uint32_t> {
 protected:
  GatewayAuthConfig config() {
    GatewayAuthConfig c;
    c.smrMinor = GetParam();
    return c;
  }
};

TEST_P(CompoundBedTest, ImplicitAuthenticationThenNtlmToBoundWithDataBothWays) {
  krv::gateway::TestGateway* gateway = startAuthGateway(config());
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t handle = openBound(gateway);
  const auto v = gatewayView(gateway);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->implicitDone);
  EXPECT_FALSE(v->viaFastReconnect);
  EXPECT_EQ(v->account, "CORP\\alice");
  EXPECT_EQ(std::count(v->received.begin(), v->received.end(), 4), 1) << "one NTLM logon";
  EXPECT_EQ(std::count(v->received.begin(), v->received.end(), 0x4002), 2)
      << "a hello before and one after the implicit authentication";
  EXPECT_EQ(v->keyMessagesRefused, 0u);
  echoes(handle, 1, gateway);
  EXPECT_GE(gatewayView(gateway)->dataOpened, 1u) << "the client's payload arrived sealed";
  EXPECT_EQ(gatewayView(gateway)->dataRefused, 0u);
  EXPECT_TRUE(closeConnection(handle));
  EXPECT_EQ(events_.count(krv::auth::EV_SSI_RELEASE_CONTEXT), 1u) << "the binding released once";
}

// The gateway's view of the binding of a client other than `other`, once
// there is one.
std::optional<krv::gateway::GatewayAuthView> otherView(krv::gateway::TestGateway* gateway, GatewayAuthResponder& auth,
                                                       uint32_t other) {
  for (uint32_t client : gateway->clients())
    if (client != other) return auth.view(client);
  return std::nullopt;
}

// The first connection logs on with NTLM and is handed a token in the
// continuity message; the second presents it in its hello on the keyed
// binding, the gateway lets it in, and the continuity exchange alone binds
// alice: no NTLM, no prompt, data flowing.
TEST_P(CompoundBedTest, ASecondConnectionIsBoundByTheTokenAlone) {
  GatewayAuthConfig c = config();
  c.tokenInContinuity = true;
  krv::gateway::TestGateway* gateway = startAuthGateway(c);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t first = openBound(gateway);
  ASSERT_TRUE(eventually([&] { return aliceHoldsToken(); })) << "the token of the continuity message kept";
  const uint32_t firstClient = gateway->clients().front();
  ASSERT_TRUE(closeConnection(first));
  const size_t prompts = passwordPrompts().size();

  const uint32_t second = open();
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(eventually([&] {
    const auto v = otherView(gateway, *auth_, firstClient);
    return v && v->bound;
  })) << describeCompound(otherView(gateway, *auth_, firstClient))
      << authTrace();
  const krv::gateway::GatewayAuthView v = *otherView(gateway, *auth_, firstClient);
  EXPECT_TRUE(v.viaFastReconnect);
  EXPECT_TRUE(v.implicitDone);
  EXPECT_EQ(v.account, "CORP\\alice");
  EXPECT_EQ(std::count(v.received.begin(), v.received.end(), 2), 0) << "no NTLM negotiation";
  EXPECT_EQ(std::count(v.received.begin(), v.received.end(), 4), 0) << "no NTLM logon";
  EXPECT_EQ(v.keyMessagesRefused, 0u);
  EXPECT_EQ(passwordPrompts().size(), prompts) << "no prompt";
  EXPECT_GE(events_.count(krv::auth::EV_SSI_USING_FAST_RECONNECT), 1u);
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(second) == 0; })) << authTrace(30);
  echoes(second, 2, gateway);
  EXPECT_TRUE(aliceHoldsToken()) << "the exchange handed a new token";
  EXPECT_TRUE(closeConnection(second));
}

// A token the gateway no longer knows: the hello is refused without letting
// it in, the client drops the token and alice logs on with NTLM again; the
// refresh after that logon (attribute 66) hands her a new one.
TEST_P(CompoundBedTest, AStaleTokenFallsBackToNtlm) {
  GatewayAuthConfig c = config();
  c.refreshAfterLogon = true;
  krv::gateway::TestGateway* gateway = startAuthGateway(c);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t first = openBound(gateway);
  ASSERT_TRUE(eventually([&] { return aliceHoldsToken(); })) << "the refreshed token kept" << authTrace(30);
  const uint32_t firstClient = gateway->clients().front();
  ASSERT_TRUE(closeConnection(first));
  gateway->runOnLoop([&] { auth_->tokens().seed("CORP\\alice", krv::gateway::Bytes(32, 0x11)); });

  const uint32_t second = open();
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(eventually([&] {
    const auto v = otherView(gateway, *auth_, firstClient);
    return v && v->bound;
  })) << describeCompound(otherView(gateway, *auth_, firstClient))
      << authTrace();
  const krv::gateway::GatewayAuthView v = *otherView(gateway, *auth_, firstClient);
  EXPECT_FALSE(v.viaFastReconnect);
  EXPECT_EQ(std::count(v.received.begin(), v.received.end(), 4), 1) << "an NTLM logon";
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(second) == 0; })) << authTrace(30);
  echoes(second, 3, gateway);
  EXPECT_TRUE(eventually([&] { return aliceHoldsToken(); })) << "refreshed after the logon";
  EXPECT_TRUE(closeConnection(second));
}

// While bound: a gateway re-key signed with the compound keys, with data
// flowing both ways (every message comes back, sealed under the old keys,
// then the new ones); then a re-authentication request that runs NTLM
// again, drops the token and ends in a compound continuity exchange over
// the keys the re-key compounded.
TEST_P(CompoundBedTest, ARekeyThenAReauthenticationWhileBound) {
  GatewayAuthConfig c = config();
  c.refreshAfterLogon = true;
  krv::gateway::TestGateway* gateway = startAuthGateway(c);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t handle = openBound(gateway);
  ASSERT_TRUE(eventually([&] { return aliceHoldsToken(); })) << authTrace(30);
  std::vector<uint8_t> expected = receivedCopy();
  for (uint32_t i = 0; i < 30; ++i) {
    const std::vector<uint8_t> m = rpcMessage(77, 100 + i, 50);
    expected.insert(expected.end(), m.begin(), m.end());
    send(handle, m);
    if (i == 10) {
      ASSERT_EQ(onGatewayLoop(gateway, [&](uint32_t client) { return auth_->rekey(client); }), kStatusSuccess);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(eventually([&] { return gatewayView(gateway)->logons == 2; }))
      << describeCompound(gatewayView(gateway)) << authTrace(40);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == expected; }))
      << receivedCopy().size() << " of " << expected.size() << "; " << describeCompound(gatewayView(gateway))
      << authTrace(30);
  EXPECT_EQ(gatewayView(gateway)->keyMessagesRefused, 0u);

  ASSERT_EQ(onGatewayLoop(gateway, [&](uint32_t client) { return auth_->requestReauthentication(client, alice_); }),
            kStatusSuccess);
  ASSERT_TRUE(eventually([&] { return gatewayView(gateway)->logons == 3; }))
      << describeCompound(gatewayView(gateway)) << authTrace(40);
  const auto r = gatewayView(gateway)->received;
  EXPECT_EQ(std::count(r.begin(), r.end(), 40), 1) << "the client's answer to the request";
  EXPECT_EQ(std::count(r.begin(), r.end(), 4), 2) << "two NTLM logons";
  EXPECT_EQ(gatewayView(gateway)->keyMessagesRefused, 0u);
  echoes(handle, 200, gateway);
  EXPECT_EQ(gatewayView(gateway)->dataRefused, 0u);
  EXPECT_TRUE(disconnectsCopy().empty());
  EXPECT_TRUE(closeConnection(handle));
}

// The gateway program plays the same server with --auth-smr above 15.
TEST_P(CompoundBedTest, TheGatewayProgramLetsAliceLogOn) {
  auto process = bed_->spawnGateway({"--listen", std::string(krv::testing::kBedServiceAddress) + ":5008", "--echo-rpc",
                                     "--auth", "--auth-smr", std::to_string(GetParam()), "--account",
                                     "alice:Pa55word@CORP"});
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

// The first connection pins the gateway's certificate; a later one to a
// gateway presenting another certificate under the same name is refused by
// the client (reason 157) before it sends its key exchange.
TEST_P(CompoundBedTest, AnotherCertificateUnderThePinnedNameIsRefused) {
  krv::gateway::TestGateway* gateway = startAuthGateway(config());
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t first = openBound(gateway);
  const uint32_t firstClient = gateway->clients().front();
  ASSERT_TRUE(closeConnection(first));
  auto other = std::make_shared<const krv::gateway::GwImaIdentity>("ima.gateway.test", 2048);
  ASSERT_TRUE(other->valid());
  gateway->runOnLoop([&] { auth_->useImaIdentity(other); });

  const uint32_t second = open();
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(eventually([&] { return hvxLookupConnection(second, 0) == nullptr; })) << authTrace(40);
  ASSERT_TRUE(eventually([&] { return events_.withId(krv::auth::EV_SSI_RELEASE_CONTEXT.id).size() == 2; }));
  const auto released = events_.withId(krv::auth::EV_SSI_RELEASE_CONTEXT.id);
  EXPECT_EQ(released[1].arguments.at(1).u32(), 157u) << authTrace(40);
  const auto views = auth_->views();
  ASSERT_EQ(views.size(), 2u);
  for (const auto& [client, v] : views) {
    if (client == firstClient) continue;
    EXPECT_FALSE(v.keyed) << "no key exchange from the client";
    EXPECT_FALSE(v.bound);
  }
}

// A gateway that announces its next certificate (61, delivered in the
// accept's 63): a later connection presenting that certificate under the
// pinned name is taken through the pending hash and binds.
TEST_P(CompoundBedTest, AnAnnouncedNextCertificateIsTakenOnTheNextConnection) {
  auto next = std::make_shared<const krv::gateway::GwImaIdentity>("ima.gateway.test", 2048);
  ASSERT_TRUE(next->valid());
  GatewayAuthConfig c = config();
  c.implicit.nextIdentity = next;
  krv::gateway::TestGateway* gateway = startAuthGateway(c);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t first = openBound(gateway);
  const uint32_t firstClient = gateway->clients().front();
  ASSERT_TRUE(closeConnection(first));
  gateway->runOnLoop([&] { auth_->useImaIdentity(next); });

  const uint32_t second = open();
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(eventually([&] {
    const auto v = otherView(gateway, *auth_, firstClient);
    return v && v->bound;
  })) << describeCompound(otherView(gateway, *auth_, firstClient))
      << authTrace(40);
  EXPECT_TRUE(otherView(gateway, *auth_, firstClient)->implicitDone);
  echoes(second, 9, gateway);
  EXPECT_TRUE(closeConnection(second));
}

// An account the gateway lets in by its token alone ("FR only"): with the
// same token seeded in the client's "FRToken" and the gateway's store, the
// first connection is bound by the fast-reconnect hello and the continuity
// exchange, without any user method or prompt; once the gateway no longer
// knows the token, the client falls back to NTLM, which the gateway refuses
// for that account.
TEST_P(CompoundBedTest, AnFrOnlyAccountIsBoundByASeededTokenAlone) {
  GatewayAuthConfig c = config();
  c.fastReconnectOnly = {"CORP\\alice"};
  krv::gateway::TestGateway* gateway = startAuthGateway(c);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  const krv::gateway::Bytes token(40, 0x7B);
  gateway->runOnLoop([&] { auth_->tokens().seed("CORP\\alice", token); });
  startClient();
  std::vector<uint8_t> stored = {static_cast<uint8_t>(token.size()), 0};
  stored.insert(stored.end(), token.begin(), token.end());
  ASSERT_EQ(authEntityTable().authEntityStoreUserValue(alice_, stored.data(), static_cast<uint32_t>(stored.size()),
                                                       "FRToken", nullptr),
            kStatusSuccess);
  startHost(u"alice", u"CORP", u"Pa55word", 1);
  const uint32_t first = openBound(gateway);
  auto v = gatewayView(gateway);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->viaFastReconnect);
  EXPECT_EQ(std::count(v->received.begin(), v->received.end(), 4), 0) << "no NTLM logon";
  EXPECT_EQ(v->rejections, 0u);
  EXPECT_TRUE(passwordPrompts().empty()) << "no prompt";
  echoes(first, 11, gateway);
  const uint32_t firstClient = gateway->clients().front();
  ASSERT_TRUE(closeConnection(first));

  gateway->runOnLoop([&] { auth_->tokens().seed("CORP\\alice", krv::gateway::Bytes(40, 0x01)); });
  const uint32_t second = open();
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(eventually([&] {
    const auto o = otherView(gateway, *auth_, firstClient);
    return o && o->rejections == 1;
  })) << describeCompound(otherView(gateway, *auth_, firstClient))
      << authTrace(40);
  EXPECT_FALSE(otherView(gateway, *auth_, firstClient)->bound);
  EXPECT_NE(hvxGetConnectionStatus(second), 0u) << "never opened to data";
  stopHost();
  closeConnection(second);
}

// A continuity signature changed in flight: the client refuses it (reason
// 45), never answers, and the binding ends unbound.
TEST_P(CompoundBedTest, AChangedContinuitySignatureIsRefusedAndNeverAnswered) {
  GatewayAuthConfig c = config();
  c.tamperContinuity = true;
  krv::gateway::TestGateway* gateway = startAuthGateway(c);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startHost();
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; })) << authTrace(40);
  ASSERT_TRUE(eventually([&] { return events_.withId(krv::auth::EV_SSI_RELEASE_CONTEXT.id).size() == 1; }));
  const auto released = events_.withId(krv::auth::EV_SSI_RELEASE_CONTEXT.id);
  EXPECT_EQ(released[0].arguments.at(1).u32(), 45u) << authTrace(40);
  const auto views = auth_->views();
  ASSERT_EQ(views.size(), 1u);
  const krv::gateway::GatewayAuthView& v = views.begin()->second;
  EXPECT_EQ(std::count(v.sent.begin(), v.sent.end(), 35), 1) << "the continuity message was sent";
  EXPECT_EQ(std::count(v.received.begin(), v.received.end(), 35), 0) << "and never answered";
  EXPECT_FALSE(v.bound);
}

INSTANTIATE_TEST_SUITE_P(Smr, CompoundBedTest, ::testing::Values(16u, 19u),
                         [](const auto& info) { return "5_" + std::to_string(info.param); });

}  // namespace auth_tunnel_compound_bed_test

namespace auth_tunnel_compound_bed_test {

// SAML and OIDC over the tunnel above SMR 5.15: after the implicit
// authentication the gateway challenges alice with the service's texts, the
// host runs the web login (the identity provider stand-in hands it the
// assertion or code) and answers the prompt; the gateway checks the answer,
// both ends mix it into their compound signers, and the continuity exchange
// binds her.
struct WebLoginCase {
  const char* name;
  bool oidc;
  uint32_t minor;
};

class WebLoginBedTest : public CompoundBedBase, public ::testing::WithParamInterface<WebLoginCase> {
 protected:
  uint32_t smr() const { return GetParam().minor; }
  bool oidc() const { return GetParam().oidc; }
  uint32_t promptType() const { return oidc() ? 34 : 33; }

  krv::gateway::TestGateway* startWebLoginGateway(const std::string& expected) {
    GatewayAuthConfig c;
    c.smrMinor = smr();
    krv::gateway::GwWebLoginAccount account;
    account.oidc = oidc();
    account.expectedAnswer = expected;
    account.texts = oidc() ? std::vector<std::string>{"https://rp.corp/cb", "https://op.corp/auth", "state-7"}
                           : std::vector<std::string>{"https://sp.corp/acs", "https://idp.corp/login", "", ""};
    c.userMethod = [account] { return std::make_unique<krv::gateway::GatewayWebLoginUserMethod>(account); };
    store("HelloListMask", oidc() ? kAuthMethodOidc : kAuthMethodSaml);
    return startAuthGateway(c);
  }
  // The host running the web logins: each prompt of the method's type is
  // answered with `answer`, or left with `leave` when it is set.
  void startWebLoginHost(std::u16string answer, std::optional<AuthEventCode> leave = std::nullopt) {
    hostRunning_ = true;
    host_ = std::thread([this, answer, leave] {
      size_t seen = 0;
      while (hostRunning_) {
        const auto sent = session_->notifications();
        for (; seen < sent.size(); ++seen) {
          const auto& [kind, record] = sent[seen];
          if (kind != kAuthPromptNotifyKind || record.size() < sizeof(AuthPromptRecord)) continue;
          uint32_t type = 0;
          std::memcpy(&type, record.data(), 4);
          if (type != promptType()) continue;
          ++prompts_;
          using Host = krv::testing::ScriptedPromptHost;
          Host::answer(leave ? Host::userLeaves(record, *leave) : Host::webLoginAnswer(record, answer));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
};

TEST_P(WebLoginBedTest, TheWebLoginsAnswerBindsAliceWithDataBothWays) {
  const std::string assertion = oidc() ? "code-4711-from-the-op" : "PHNhbWw6QXNzZXJ0aW9uPg==";
  krv::gateway::TestGateway* gateway = startWebLoginGateway(assertion);
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startWebLoginHost(std::u16string(assertion.begin(), assertion.end()));
  const uint32_t handle = openBound(gateway);
  const auto v = gatewayView(gateway);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->implicitDone);
  EXPECT_EQ(v->account, "alice");
  EXPECT_EQ(v->keyMessagesRefused, 0u) << "the continuity answer verified under the compounded keys";
  EXPECT_EQ(prompts_.load(), 1u);
  EXPECT_EQ(std::count(v->received.begin(), v->received.end(), 4), 0) << "no NTLM";
  echoes(handle, 5, gateway);
  // No event carries the assertion or code.
  for (const auto& e : events_.events())
    for (const auto& a : e.arguments) EXPECT_EQ(a.text().find(assertion), std::string::npos) << e.eventId;
  EXPECT_TRUE(closeConnection(handle));
}

// A forged answer is refused by the gateway: the user is rejected and the
// connection never opens to data.
TEST_P(WebLoginBedTest, AForgedAnswerIsRefused) {
  krv::gateway::TestGateway* gateway = startWebLoginGateway("the-real-one");
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startWebLoginHost(u"forged");
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] {
    const auto v = gatewayView(gateway);
    return v && v->rejections == 1;
  })) << describeCompound(gatewayView(gateway))
      << authTrace();
  EXPECT_FALSE(gatewayView(gateway)->bound);
  EXPECT_TRUE(eventually([&] { return events_.count(krv::auth::EV_SSI_LOGON_FAILED) >= 1; })) << authTrace(30);
  EXPECT_NE(hvxGetConnectionStatus(handle), 0u) << "never opened to data";
  stopHost();
  closeConnection(handle);
}

// The user cancels the web login: nothing reaches the gateway's method
// after its challenge, and the connection never opens to data.
TEST_P(WebLoginBedTest, ACancelledWebLoginSendsNoAnswer) {
  krv::gateway::TestGateway* gateway = startWebLoginGateway("unused");
  ASSERT_NE(gateway, nullptr) << bed_->problem();
  startClient();
  startWebLoginHost(u"", AuthEventCode::DLG_USER_CANCEL);
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] { return prompts_.load() >= 1; })) << authTrace();
  // The cancel ends the connection, never opened to data.
  ASSERT_TRUE(eventually([&] { return hvxLookupConnection(handle, 0) == nullptr; })) << authTrace(40);
  const uint16_t answerType = oidc() ? 0x304 : 0x5004;
  const auto views = auth_->views();
  ASSERT_EQ(views.size(), 1u);
  const auto v = views.begin()->second;
  EXPECT_EQ(std::count(v.sent.begin(), v.sent.end(), oidc() ? 0x303 : 0x5003), 1) << "the challenge was sent";
  EXPECT_EQ(std::count(v.received.begin(), v.received.end(), answerType), 0) << "no answer after the cancel";
  EXPECT_FALSE(v.bound);
  // The session core hears of it on its own thread.
  EXPECT_TRUE(eventually([&] { return disconnectsCopy().size() == 1; }));
}

// The gateway program plays the web login with --auth-web-login.
TEST_P(WebLoginBedTest, TheGatewayProgramChecksTheWebLogin) {
  const std::string answer = "issued-by-the-stand-in";
  auto process = bed_->spawnGateway({"--listen", std::string(krv::testing::kBedServiceAddress) + ":5008", "--echo-rpc",
                                     "--auth", "--auth-smr", std::to_string(smr()), "--auth-web-login",
                                     std::string(oidc() ? "oidc:" : "saml:") + answer});
  ASSERT_NE(process, nullptr) << bed_->problem();
  store("HelloListMask", oidc() ? kAuthMethodOidc : kAuthMethodSaml);
  startClient();
  startWebLoginHost(std::u16string(answer.begin(), answer.end()));
  const uint32_t handle = open();
  ASSERT_NE(handle, 0u);
  ASSERT_TRUE(eventually([&] { return hvxGetConnectionStatus(handle) == 0; })) << authTrace();
  EXPECT_EQ(prompts_.load(), 1u);
  const std::vector<uint8_t> message = rpcMessage(77, 8, 30);
  send(handle, message);
  ASSERT_TRUE(eventually([&] { return receivedCopy() == message; })) << authTrace(30);
  EXPECT_TRUE(closeConnection(handle));
  EXPECT_EQ(process->stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Methods, WebLoginBedTest,
                         ::testing::Values(WebLoginCase{"Saml_5_16", false, 16}, WebLoginCase{"Oidc_5_16", true, 16},
                                           WebLoginCase{"Saml_5_19", false, 19}, WebLoginCase{"Oidc_5_19", true, 19}),
                         [](const ::testing::TestParamInfo<WebLoginCase>& info) { return std::string(info.param.name); });

}  // namespace auth_tunnel_compound_bed_test
