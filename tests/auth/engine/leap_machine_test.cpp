// The LEAP computations against the published MS-CHAP example, and the LEAP
// machine against the test gateway's LEAP server: the whole exchange into
// the key exchange and BOUND at SMR 5.15 (legacy signer seeded) and 5.19
// (compound signer), the wrong server response, and the refusals.
#include "auth/engine/leap_machine.h"

#include <gtest/gtest.h>

#include "auth/engine/binding_events.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/leap_core.h"
#include "crypto/session_labels.h"
#include "tests/auth/engine/user_method_fixture.h"
#include "tests/fixtures/event_capture.h"

namespace leap_machine_test {

using namespace user_method_fixture;
using krv::gateway::GatewayLeapServer;

Bytes hex(const char* text) {
  Bytes out;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  return out;
}

TEST(LeapCore, PublishedChallengeResponseExample) {
  const char16_t password[] = u"clientPass";
  const Bytes challenge = hex("D02E4386BCE91226");
  const Bytes ntResponse = hex("82309ECD8D708B5EA08FAA3981CD83544233114A3D85D6DF");
  uint8_t response[24];
  leapNtChallengeResponse(challenge.data(), password, response);
  EXPECT_EQ(Bytes(response, response + 24), ntResponse);
  const Bytes hash = hex("44EBBA8D5312B8D611474411F56989AE");
  leapChallengeResponse(challenge.data(), hash.data(), response);
  EXPECT_EQ(Bytes(response, response + 24), ntResponse);
  uint8_t hashHash[16];
  leapHashNtPasswordHash(hashHash, password, 10);
  EXPECT_EQ(Bytes(hashHash, hashHash + 16), hex("41C00C584BD2D91C4017A2A12FA59F3F"));
  // The gateway's own computation (OpenSSL) agrees.
  EXPECT_EQ(krv::gateway::gwNtPasswordHash(u"clientPass"), hash);
  EXPECT_EQ(krv::gateway::gwLeapChallengeResponse(challenge, hash), ntResponse);
}

class LeapMachineTest : public UserMethodTest {
 protected:
  // The exchange up to the server's response: challenge, response checked by
  // the gateway, success, the client's challenge taken.
  void toServerResponse(GatewayLeapServer& gw, uint32_t smrMinor, const std::u16string& password = u"clientPass") {
    toHello(kAuthMethodLeap | kAuthMethodNtlm, 1, smrMinor, password);
    postMessage(E::LEAP_CHALLENGE, gw.challengeMessage());
    ASSERT_EQ(methodState(), "WaitOnLeapAcceptSuccessCode")
        << state() << " " << b().getErrorReason() << "/" << b().getErrorOrigin() << " " << b().helloMask;
    auto response = sentWith(0x404);
    ASSERT_TRUE(response);
    EXPECT_EQ(gw.takeResponse(*response), password == u"clientPass");
    delivered();
    postMessage(E::LEAP_ACCEPT, gw.successMessage());
    ASSERT_EQ(methodState(), "WaitOnLeapAcceptResponseCode");
    auto challenge = sentWith(0x403);
    ASSERT_TRUE(challenge);
    ASSERT_TRUE(gw.takeClientChallenge(*challenge));
    delivered();
    sentBefore_ = tunnel_.sentMessages().size();
  }
};

class LeapGatewayTest : public LeapMachineTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(LeapGatewayTest, MutualChallengeThenKeyExchangeToBound) {
  const uint32_t minor = GetParam();
  GatewayLeapServer gw({u"clientPass"});
  toServerResponse(gw, minor);
  postMessage(E::LEAP_ACCEPT, gw.responseMessage());
  ASSERT_EQ(methodState(), "WaitOnVerifySignature") << b().getErrorReason() << "/" << b().getErrorOrigin();
  auto verdict = sentWith(0x414);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(GatewayLeapServer::verdict(*verdict), 0x414);
  // The session key was used and wiped.
  ASSERT_TRUE(b().methodValues);
  EXPECT_EQ(Bytes(b().methodValues->leapSessionKey.bytes, b().methodValues->leapSessionKey.bytes + 16), Bytes(16, 0));
  EXPECT_EQ(Bytes(b().methodValues->leapHashHash.bytes, b().methodValues->leapHashHash.bytes + 16), Bytes(16, 0));
  // Both ends derive the signer keys from their own session key.
  const Bytes key = gw.sessionKey();
  krv::gateway::GwKeyxConfig cfg;
  cfg.smrMinor = minor;
  krv::gateway::GatewayKeyExchange keyx(cfg);
  if (minor > 15) {
    EXPECT_TRUE(b().compoundSigner.isCompounded());
    EXPECT_EQ(b().legacySigner.origin(), c_LegacySigning::kOriginBuiltIn);
    const char* label = krv::session_labels::kLeapUserAuthSigningLabel;
    keyx.setSignerKeys(krv::gateway::gwCompoundUpdate(initialCompoundKey(0), 0, label, key),
                       krv::gateway::gwCompoundUpdate(initialCompoundKey(1), 0, label, key));
  } else {
    EXPECT_FALSE(b().compoundSigner.isCompounded());
    EXPECT_EQ(b().legacySigner.origin(), c_LegacySigning::kOriginSeed);
    const auto [c2s, s2c] = krv::gateway::gwLegacyKeysFromSeed(key);
    EXPECT_EQ(legacyKey(0), c2s);
    keyx.setSignerKeys(c2s, s2c);
  }
  krv::testing::EventCapture events;
  ASSERT_TRUE(keyExchange(keyx)) << b().getErrorReason() << "/" << b().getErrorOrigin();
  EXPECT_TRUE(bound());
  EXPECT_EQ(b().configuredUserAuthType, 8u);
  EXPECT_EQ(events.count(krv::auth::EV_SSI_USER_AUTHENTICATED_BY), 1u);
}

INSTANTIATE_TEST_SUITE_P(Smr, LeapGatewayTest, ::testing::Values(15u, 16u, 19u));

TEST_F(LeapMachineTest, WrongServerResponseIsRejectedWithoutASessionKey) {
  for (uint32_t minor : {15u, 19u}) {
    SCOPED_TRACE(minor);
    GatewayLeapServer gw({u"clientPass"});
    toServerResponse(gw, minor);
    postMessage(E::LEAP_ACCEPT, gw.responseMessage(/*tamper=*/true));
    auto verdict = sentWith(0x415);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(GatewayLeapServer::verdict(*verdict), 0x415);
    EXPECT_FALSE(sentWith(0x414));
    EXPECT_EQ(b().getErrorReason(), 45u);
    EXPECT_EQ(b().getErrorOrigin(), static_cast<uint32_t>(kLeapOriginResponseWrong));
    EXPECT_EQ(Bytes(b().methodValues->leapSessionKey.bytes, b().methodValues->leapSessionKey.bytes + 16),
              Bytes(16, 0));
    EXPECT_EQ(b().legacySigner.origin(), c_LegacySigning::kOriginBuiltIn);
    EXPECT_FALSE(b().compoundSigner.isCompounded());
    EXPECT_NE(methodState(), "WaitOnVerifySignature");
    authBindingTeardown(&b());
  }
}

TEST_F(LeapMachineTest, WrongPasswordFailsAtTheGateway) {
  GatewayLeapServer gw({u"clientPass"});
  toServerResponse(gw, 15, u"otherPass");  // the gateway refuses PR (asserted inside)
  postStatus(E::ENTITY_REJECTED, 1326, 0x80070005u);
  EXPECT_EQ(b().getErrorReason(), 1326u);
}

TEST_F(LeapMachineTest, FailureCodeLeavesTheMachineWaiting) {
  GatewayLeapServer gw({u"clientPass"});
  toHello(kAuthMethodLeap | kAuthMethodNtlm, 1, 19, u"clientPass");
  postMessage(E::LEAP_CHALLENGE, gw.challengeMessage());
  delivered();
  sentBefore_ = tunnel_.sentMessages().size();
  postMessage(E::LEAP_ACCEPT, gw.successMessage(4));
  EXPECT_EQ(methodState(), "WaitOnLeapAcceptSuccessCode");
  EXPECT_TRUE(sent().empty());
  postMessage(E::LEAP_ACCEPT, gw.successMessage(3));
  EXPECT_EQ(methodState(), "WaitOnLeapAcceptResponseCode");
  EXPECT_TRUE(sentWith(0x403));
}

TEST_F(LeapMachineTest, LegacyServerNamingAUserInItsFinalBlobIsRefused) {
  GatewayLeapServer gw({u"clientPass"});
  toServerResponse(gw, 15);
  postMessage(E::LEAP_ACCEPT, gw.responseMessage(false, "alice"));
  EXPECT_EQ(b().getErrorOrigin(), static_cast<uint32_t>(kLeapOriginResponseLegacyForm));
  EXPECT_FALSE(sentWith(0x414));
  EXPECT_FALSE(sentWith(0x415));
}

TEST_F(LeapMachineTest, ChallengeRefusalsByReasonAndOrigin) {
  GatewayLeapServer gw({u"clientPass"});
  Bytes overrun = gw.challengeMessage().attributes[0].value;
  overrun[0] = static_cast<uint8_t>(overrun[0] + 1);  // blob longer than the attribute
  overrun[4] = static_cast<uint8_t>(overrun[4] + 1);
  struct Case {
    const char* name;
    bool payload;
    std::vector<krv::gateway::GwAuthAttribute> attributes;
    uint32_t reason, origin;
  };
  const Case cases[] = {
      {"no payload", false, {}, 15, kLeapOriginChallengeNoPayload},
      {"no attribute 0x403", true, {{22, Bytes(8, 0)}}, 45, kLeapOriginChallengeBad},
      {"blob past the attribute", true, {{0x403, overrun}}, 45, kLeapOriginChallengeBad},
      {"blob not well formed", true, {{0x403, Bytes{20, 0, 0, 0, 20, 0, 0, 0, 3, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}, 45, kLeapOriginChallengeBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toHello(kAuthMethodLeap | kAuthMethodNtlm, 1, 15, u"clientPass");
    if (c.payload) {
      GwAuthMessage m;
      m.attributes = c.attributes;
      postMessage(E::LEAP_CHALLENGE, m);
    } else {
      post(E::LEAP_CHALLENGE);
    }
    EXPECT_EQ(b().getErrorReason(), c.reason);
    EXPECT_EQ(b().getErrorOrigin(), c.origin);
    EXPECT_TRUE(sent().empty());
    authBindingTeardown(&b());
  }
}

// A well-formed blob whose packet the client cannot answer: nothing is sent.
TEST_F(LeapMachineTest, ChallengesThatCannotBeAnsweredSendNothing) {
  struct Case {
    const char* name;
    Bytes value;
  };
  // A blob of a header only (valid, without segments), and a challenge of 7 bytes.
  const Bytes headerOnly = {24, 0, 0, 0, 24, 0, 0, 0, 24, 0, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Case cases[] = {
      {"count 7", krv::gateway::gwLeapAttribute(0x403, "", {1, 7, Bytes(7, 0x5A), ""})},
      {"no segment", headerOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toHello(kAuthMethodLeap | kAuthMethodNtlm, 1, 15, u"clientPass");
    GwAuthMessage m;
    m.attributes.push_back({0x403, c.value});
    postMessage(E::LEAP_CHALLENGE, m);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(b().getErrorReason(), 0u);
    EXPECT_EQ(methodState(), "WaitOnLeapAcceptSuccessCode");
    authBindingTeardown(&b());
  }
}

TEST_F(LeapMachineTest, AcceptRefusalsByReasonAndOrigin) {
  struct Case {
    const char* name;
    bool secondAccept;
    uint32_t smrMinor;
    bool payload;
    std::vector<krv::gateway::GwAuthAttribute> attributes;
    uint32_t reason, origin;
  };
  const Bytes notABlob = {60, 0, 0, 0, 60, 0, 0, 0, 3, 0, 13, 0};  // odd header length
  Bytes padded = notABlob;
  padded.resize(64, 0);
  const Case cases[] = {
      {"first: no payload", false, 15, false, {}, 15, kLeapOriginSuccessNoPayload},
      {"first: no attribute", false, 15, true, {{22, Bytes(8, 0)}}, 45, kLeapOriginSuccessBad},
      {"first: bad blob", false, 15, true, {{0x414, padded}}, 45, kLeapOriginSuccessBad},
      {"second: no payload", true, 15, false, {}, 15, kLeapOriginResponseNoPayload},
      {"second: no attribute", true, 15, true, {{22, Bytes(8, 0)}}, 45, kLeapOriginResponseAttr},
      {"second at 5.15: not the fixed form", true, 15, true, {{0x414, padded}}, 45, kLeapOriginResponseLegacyForm},
      {"second at 5.19: bad blob", true, 19, true, {{0x414, padded}}, 45, kLeapOriginResponseBlob},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayLeapServer gw({u"clientPass"});
    if (c.secondAccept) {
      toServerResponse(gw, c.smrMinor);
    } else {
      toHello(kAuthMethodLeap | kAuthMethodNtlm, 1, c.smrMinor, u"clientPass");
      postMessage(E::LEAP_CHALLENGE, gw.challengeMessage());
      delivered();
      sentBefore_ = tunnel_.sentMessages().size();
    }
    if (c.payload) {
      GwAuthMessage m;
      m.attributes = c.attributes;
      postMessage(E::LEAP_ACCEPT, m);
    } else {
      post(E::LEAP_ACCEPT);
    }
    EXPECT_EQ(b().getErrorReason(), c.reason);
    EXPECT_EQ(b().getErrorOrigin(), c.origin);
    EXPECT_TRUE(sent().empty());
    authBindingTeardown(&b());
  }
}

TEST(LeapForms, FixedFinalFormOfLegacyServers) {
  GatewayLeapServer gw({u"clientPass"});
  GwAuthMessage challenge;
  challenge.attributes.push_back({0x403, krv::gateway::gwLeapAttribute(0x403, "", {1, 7, Bytes(8, 1), "u"})});
  ASSERT_TRUE(gw.takeClientChallenge(challenge));
  const Bytes value = gw.responseMessage().attributes[0].value;
  Bytes a = {0x14, 0x04, static_cast<uint8_t>(value.size() + 4), static_cast<uint8_t>((value.size() + 4) >> 8)};
  a.insert(a.end(), value.begin(), value.end());
  EXPECT_TRUE(leapLegacyFinalFormOk(a.data(), static_cast<uint32_t>(a.size())));
  EXPECT_TRUE(leapAttributeUsable(a.data(), static_cast<uint32_t>(a.size())));
  struct Change {
    const char* name;
    size_t at;
    uint8_t value;
  };
  const Change changes[] = {{"header length 10", 14, 10}, {"segment type 1", 20, 1}, {"segment length 40", 22, 40},
                            {"u16 at 24 is 2", 24, 2},    {"EAP bound 31", 28, 31},  {"EAP length 33", 33, 33}};
  for (const Change& c : changes) {
    Bytes bad = a;
    bad[c.at] = c.value;
    EXPECT_FALSE(leapLegacyFinalFormOk(bad.data(), static_cast<uint32_t>(bad.size()))) << c.name;
  }
  EXPECT_FALSE(leapLegacyFinalFormOk(a.data(), static_cast<uint32_t>(a.size() - 1)));  // blob past the attribute
}

}  // namespace leap_machine_test
