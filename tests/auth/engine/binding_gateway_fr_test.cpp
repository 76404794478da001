// The bound binding against the test gateway's binding-level conversation,
// in process: token refreshes from the gateway's token store kept as the
// encrypted "FRToken" setting of the real entity table, the hello's token
// attribute as the gateway reads it, and the gateway's re-authentication
// request dropping the token.
#include <gtest/gtest.h>

#include <algorithm>

#include "auth/engine/auth_entity_table.h"
#include "auth/engine/binding_machine.h"
#include "auth/engine/negotiate_machines.h"
#include "core/heap.h"
#include "config/settings_encryption.h"
#include "testing/gateway/auth/gateway_fast_reconnect.h"
#include "testing/gateway/auth/gateway_keyx.h"
#include "tests/auth/engine/binding_machine_fixture.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/quiet_entity_outlet.h"

namespace binding_gateway_fr_test {

using binding_machine_fixture::childLog;
using krv::gateway::Bytes;
using krv::gateway::GwAuthMessage;
using E = AuthEventCode;

class GatewayFastReconnectTest : public binding_machine_fixture::BindingMachineTest {
 protected:
  void SetUp() override {
    BindingMachineTest::SetUp();
    ASSERT_EQ(krv::configEnsureEncryptionKey(), kStatusSuccess);
    ASSERT_EQ(table_.authEntityTableInit(), kStatusSuccess);
    user_ = table_.authEntityCreate(1000, u"alice", kAuthPresenceAtTray);
    // The real table keeps the entity values (the fixture's double stays for the rest).
    setAuthEntityTableServices(&table_);
    AuthBindingChildMakers m = authBindingChildMakers();
    m.reAuth = authMakeReAuthTreeCtx;
    authSetBindingChildMakers(m);
  }
  void TearDown() override {
    setAuthEntityTableServices(&entities_);
    table_.authEntityTableShutdown();
    BindingMachineTest::TearDown();
  }
  void toBound() {
    start(1, 0, 1);
    postU32(E::USER_CONNECTED, user_);
    ASSERT_TRUE(serviceAnswers());
    b().setServerSmrVersion(5, 17);
    b().implicitAuthDone = 1;
    finish(E::BEGIN_USER_AUTH);
    b().credentialEntity = user_;
    b().userAuthenticated = 1;
    finish(E::USER_AUTHENTICATED);
    ASSERT_EQ(state(), "WaitOnNextConversation");
  }
  void deliver(E code, const GwAuthMessage& m) {
    const Bytes whole = krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(m));
    post(code, whole.data(), static_cast<uint32_t>(whole.size()));
  }
  std::optional<GwAuthMessage> lastSent() {
    const auto sent = tunnel_.sentMessages();
    if (sent.empty()) return std::nullopt;
    const uint8_t* p = sent.back().buffer;
    const uint32_t body = p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24);
    return krv::gateway::gwAuthDecodeBody(std::span(p + 8, body));
  }
  Bytes storedToken() {
    uint32_t length = 0;
    b().readFastReconnectToken(nullptr, &length);
    Bytes token(length);
    if (!length || !b().readFastReconnectToken(token.data(), &length)) return {};
    return token;
  }

  krv::testing::QuietEntityOutlet outlet_;
  AuthEntityTable table_{&outlet_};
  uint32_t user_ = 0;
  krv::gateway::GatewayTokenStore gateway_;
};

TEST_F(GatewayFastReconnectTest, RefreshIsStoredEncryptedAndAcknowledged) {
  toBound();
  krv::testing::EventCapture events;
  const GwAuthMessage refresh = gateway_.refresh("alice");
  const Bytes token(refresh.attributes[0].value.begin() + 2, refresh.attributes[0].value.end());
  deliver(E::FAST_RECONNECT_REFRESH, refresh);
  EXPECT_EQ(state(), "WaitOnNextConversation");
  EXPECT_EQ(storedToken(), token);
  auto ack = lastSent();
  ASSERT_TRUE(ack.has_value());
  EXPECT_TRUE(krv::gateway::gwIsRefreshAck(*ack));
  // The stored value is encrypted: its bytes are not the token's.
  uint8_t raw[512] = {};
  uint32_t rawLength = sizeof raw;
  ASSERT_EQ(krv::configGetBinary(raw, &rawLength, "FRToken", nullptr, krv::ConfigScope::ProfileCurrentSubkey),
            kStatusSuccess);
  EXPECT_EQ(std::search(raw, raw + rawLength, token.begin(), token.end()), raw + rawLength);
  // ... and no event shows it.
  for (const auto& e : events.events())
    EXPECT_EQ(std::search(e.record.begin(), e.record.end(), token.begin(), token.end()), e.record.end());
}

TEST_F(GatewayFastReconnectTest, TokensOfAnyLengthAreKept) {
  toBound();
  for (size_t length : {1u, 5u, 31u, 32u}) {
    SCOPED_TRACE(length);
    const GwAuthMessage refresh = gateway_.refresh("alice", length);
    const Bytes token(refresh.attributes[0].value.begin() + 2, refresh.attributes[0].value.end());
    b().connection->freeAllMessages();
    deliver(E::FAST_RECONNECT_REFRESH, refresh);
    EXPECT_EQ(storedToken(), token);
  }
}

TEST_F(GatewayFastReconnectTest, TheHelloTokenIsTheOneTheGatewayIssued) {
  toBound();
  deliver(E::FAST_RECONNECT_REFRESH, gateway_.refresh("alice"));
  // The client's attribute 64 as its hello carries it.
  uint8_t* attribute = b().buildFastReconnectTokenAttr();
  ASSERT_NE(attribute, nullptr);
  const uint16_t length = static_cast<uint16_t>(attribute[2] | (attribute[3] << 8));
  GwAuthMessage hello;
  hello.attributes.push_back({64, Bytes(attribute + 4, attribute + length)});
  heapFree(attribute);
  EXPECT_EQ(gateway_.accountOf(hello), std::optional<std::string>("alice"));
  EXPECT_NE(gateway_.helloAnswer(hello, {}).find(68), nullptr);
  // A later refresh makes the held token stale for the gateway.
  gateway_.issue("alice");
  EXPECT_EQ(gateway_.accountOf(hello), std::nullopt);
  EXPECT_EQ(gateway_.helloAnswer(hello, {}).find(68), nullptr);
}

TEST_F(GatewayFastReconnectTest, GatewayReauthenticationDropsTheToken) {
  toBound();
  deliver(E::FAST_RECONNECT_REFRESH, gateway_.refresh("alice"));
  ASSERT_FALSE(storedToken().empty());
  b().connection->freeAllMessages();  // the acknowledgement was delivered
  deliver(E::REAUTH_REQUEST, krv::gateway::gwReauthRequest(user_, 1));
  EXPECT_EQ(state(), "ReAuth");
  EXPECT_TRUE(storedToken().empty());
  uint32_t flush = 0;
  EXPECT_EQ(krv::configGetDword(&flush, "SamlFlushBrowser", nullptr, krv::ConfigScope::ProfileState), 0);
  EXPECT_EQ(flush, 1u);
  auto start40 = lastSent();
  ASSERT_TRUE(start40.has_value());
  EXPECT_NE(start40->find(40), nullptr);
}

TEST_F(GatewayFastReconnectTest, ReleaseEndsTheBoundBindingWithOneUnbind) {
  toBound();
  const int before = unbinds();
  ASSERT_EQ(authPostSsiRelease(0, id_, 51, 0), kStatusSuccess);
  drain();
  EXPECT_TRUE(gone());
  EXPECT_EQ(unbinds(), before + 1);
  EXPECT_EQ(authBindingTableNext(nullptr), nullptr);
}

}  // namespace binding_gateway_fr_test

namespace binding_gateway_fr_test {

// The Binding machine with the real NegotiateAuth and NegotiateMode against
// the gateway's scripted answers.
class GatewayNegotiationTest : public binding_machine_fixture::BindingMachineTest {
 protected:
  void SetUp() override {
    BindingMachineTest::SetUp();
    AuthBindingChildMakers m = authBindingChildMakers();
    m.negotiateAuth = authMakeNegotiateAuthTreeCtx;
    m.negotiateMode = authMakeNegotiateModeTreeCtx;
    authSetBindingChildMakers(m);
  }
  void deliver(E code, const GwAuthMessage& m) {
    const Bytes whole = krv::gateway::gwWholeMessage(krv::gateway::gwAuthEncodeBody(m));
    post(code, whole.data(), static_cast<uint32_t>(whole.size()));
  }
};

TEST_F(GatewayNegotiationTest, HelloRefusalLeadsToTheUserAttempt) {
  start(1, 0, 1);
  postU32(E::USER_CONNECTED, 2);
  ASSERT_TRUE(serviceAnswers());
  ASSERT_EQ(state(), "NegotiateAuth");
  ASSERT_EQ(tunnel_.sentMessages().size(), 1u);  // the hello
  b().setServerSmrVersion(5, 15);
  krv::gateway::GwHelloRefusal refusal;
  refusal.smrMinor = 15;
  deliver(E::HELLO_NAK, krv::gateway::gwHelloNak(refusal));
  EXPECT_EQ(state(), "UserAuth");
  EXPECT_EQ(childLog().back(), "user INIT_ACTION 2");
  EXPECT_EQ(b().serverAuthType, 1u);
}

TEST_F(GatewayNegotiationTest, ServerModeAnnouncedDuringNegotiationRestartsModeNegotiation) {
  start(4, 0, 1);
  postU32(E::USER_CONNECTED, 2);
  ASSERT_TRUE(serviceAnswers());
  ASSERT_EQ(state(), "NegotiateAuth");
  deliver(E::AUTH_MODE, krv::gateway::gwAuthModeMessage(4));
  // NegotiateAuth hands the mode up; NegotiateMode takes it as obtained and
  // the session core hears the mode (indication code 6); behaviour 4 stays.
  EXPECT_EQ(state(), "NegotiateMode");
  const auto calls = engine_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "indication 77 6 4"), calls.end());
}

}  // namespace binding_gateway_fr_test
