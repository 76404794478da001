// The SAML and OIDC machines: their challenge parsing and prompt records
// byte by byte (terminators, text places, flags, the flush rule), the answer
// attributes, and the whole method against the test gateway with the
// scripted host answering the web login: the assertion or code checked by
// the gateway, the continuity exchange, BOUND; a wrong answer refused; the
// user leaving the web login; the OIDC connection-state changes.
#include "auth/engine/web_login_machine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "auth/engine/auth_engine_events.h"
#include "auth/engine/bnd_ctx.h"
#include "crypto/session_labels.h"
#include "tests/auth/engine/user_method_fixture.h"
#include "tests/fixtures/event_capture.h"
#include "config/config_store.h"

namespace web_login_machine_test {

using namespace user_method_fixture;

// The attribute as it travels: {type, total length, value}.
Bytes attributeBytes(const krv::gateway::GwAuthAttribute& a) {
  Bytes out = {static_cast<uint8_t>(a.type), static_cast<uint8_t>(a.type >> 8),
               static_cast<uint8_t>(a.value.size() + 4), static_cast<uint8_t>((a.value.size() + 4) >> 8)};
  out.insert(out.end(), a.value.begin(), a.value.end());
  return out;
}
Bytes samlAttribute(const std::vector<std::string>& texts, uint8_t flag = 1) {
  return attributeBytes(krv::gateway::gwSamlChallenge(texts, flag).attributes[0]);
}
Bytes oidcAttribute(const std::vector<std::string>& texts, uint8_t f1 = 1, uint8_t f2 = 0) {
  return attributeBytes(krv::gateway::gwOidcChallenge(texts, f1, f2).attributes[0]);
}
std::u16string textAt(const Bytes& r, uint32_t offset, uint32_t bytes) {
  std::u16string s(bytes / 2, u'\0');
  std::memcpy(s.data(), r.data() + offset, bytes);
  return s;
}
using namespace std::string_literals;

TEST(WebLoginRecord, SamlTextsWithAndWithoutCountedTerminators) {
  WebLoginChallenge counted, uncounted;
  const Bytes a = samlAttribute({"https://r\0"s, "https://t\0"s, "post\0"s, ""});
  const Bytes b = samlAttribute({"https://r", "https://t", "post", ""});
  ASSERT_EQ(samlParseChallenge(a.data(), static_cast<uint32_t>(a.size()), counted), WebLoginParse::Ok);
  ASSERT_EQ(samlParseChallenge(b.data(), static_cast<uint32_t>(b.size()), uncounted), WebLoginParse::Ok);
  Bytes r1, r2;
  ASSERT_EQ(samlBuildPromptRecord(counted, 9, 3, 0, r1), kStatusSuccess);
  ASSERT_EQ(samlBuildPromptRecord(uncounted, 9, 3, 0, r2), kStatusSuccess);
  // Both carry terminated texts: the same record.
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(word(r1, 0), 33u);
  EXPECT_EQ(word(r1, 4), 16u);
  EXPECT_EQ(word(r1, 8), 9u);
  EXPECT_EQ(word(r1, 12), 3u);
  EXPECT_EQ(word(r1, 24), 40u + 20 + 20 + 10);
  EXPECT_EQ(r1.size(), 28u + word(r1, 24));
  EXPECT_EQ((Bytes{r1[32], r1[33], r1[34], r1[35]}), (Bytes{1, 0, 1, 0}));
  EXPECT_EQ(word(r1, 36), 68u);
  EXPECT_EQ(word(r1, 40), 20u);
  EXPECT_EQ(word(r1, 44), 88u);
  EXPECT_EQ(word(r1, 48), 20u);
  EXPECT_EQ(word(r1, 52), 108u);
  EXPECT_EQ(word(r1, 56), 10u);
  EXPECT_EQ(word(r1, 60), 0u);
  EXPECT_EQ(word(r1, 64), 0u);
  EXPECT_EQ(textAt(r1, 88, 20), u"https://t"s + u'\0');
  EXPECT_EQ(textAt(r1, 108, 10), u"post"s + u'\0');
}

TEST(WebLoginRecord, SamlWithoutPostDataKeepsTheFourthPlace) {
  WebLoginChallenge c;
  const Bytes a = samlAttribute({"r", "t", "", "x"}, 7);
  ASSERT_EQ(samlParseChallenge(a.data(), static_cast<uint32_t>(a.size()), c), WebLoginParse::Ok);
  Bytes r;
  ASSERT_EQ(samlBuildPromptRecord(c, 9, 3, 1, r), kStatusSuccess);
  EXPECT_EQ(r[33], 1);
  EXPECT_EQ(r[34], 1);  // any nonzero flag counts as 1
  EXPECT_EQ(word(r, 52), 0u);
  EXPECT_EQ(word(r, 56), 0u);
  EXPECT_EQ(word(r, 60), 68u + 4 + 4);
  EXPECT_EQ(word(r, 64), 4u);
  EXPECT_EQ(textAt(r, 76, 4), u"x"s + u'\0');
}

TEST(WebLoginRecord, OidcTextThreeTakesTheFourthPlace) {
  WebLoginChallenge c;
  const Bytes a = oidcAttribute({"resp", "target", "c"}, 0, 5);
  ASSERT_EQ(oidcParseChallenge(a.data(), static_cast<uint32_t>(a.size()), c), WebLoginParse::Ok);
  Bytes r;
  ASSERT_EQ(oidcBuildPromptRecord(c, 9, 3, 0, r), kStatusSuccess);
  EXPECT_EQ(word(r, 0), 34u);
  EXPECT_EQ((Bytes{r[32], r[33], r[34], r[35]}), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(word(r, 36), 68u);
  EXPECT_EQ(word(r, 40), 10u);
  EXPECT_EQ(word(r, 44), 78u);
  EXPECT_EQ(word(r, 48), 14u);
  EXPECT_EQ(word(r, 52), 0u);
  EXPECT_EQ(word(r, 56), 0u);
  EXPECT_EQ(word(r, 60), 68u + 10 + 14);
  EXPECT_EQ(word(r, 64), 4u);
  EXPECT_EQ(word(r, 24), 40u + 10 + 14 + 4);
}

// Lengths that fill the attribute exactly are taken; one more is refused;
// the two URLs must not be empty.
TEST(WebLoginRecord, ChallengeLengthChecks) {
  struct Case {
    const char* name;
    bool oidc;
    Bytes attribute;
    int trim;  // bytes cut off the end (the total length word follows)
    WebLoginParse expected;
  };
  const Case cases[] = {
      {"SAML exact", false, samlAttribute({"r", "t", "p", "q"}), 0, WebLoginParse::Ok},
      {"SAML one byte short", false, samlAttribute({"r", "t", "p", "q"}), 1, WebLoginParse::LengthsOverrun},
      {"SAML empty response URL", false, samlAttribute({"", "t", "p", "q"}), 0, WebLoginParse::RequiredTextEmpty},
      {"SAML empty target URL", false, samlAttribute({"r", "", "p", "q"}), 0, WebLoginParse::RequiredTextEmpty},
      {"OIDC exact", true, oidcAttribute({"r", "t", "c"}), 0, WebLoginParse::Ok},
      {"OIDC one byte short", true, oidcAttribute({"r", "t", "c"}), 1, WebLoginParse::LengthsOverrun},
      {"OIDC empty target URL", true, oidcAttribute({"r", "", "c"}), 0, WebLoginParse::RequiredTextEmpty},
  };
  for (const Case& c : cases) {
    WebLoginChallenge out;
    const uint32_t length = static_cast<uint32_t>(c.attribute.size() - c.trim);
    const WebLoginParse got = c.oidc ? oidcParseChallenge(c.attribute.data(), length, out)
                                     : samlParseChallenge(c.attribute.data(), length, out);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(WebLoginRecord, TextThatIsNotUtf8IsNotBuilt) {
  WebLoginChallenge c;
  const Bytes a = samlAttribute({"r", "\xC3\x28"s, "", ""});
  ASSERT_EQ(samlParseChallenge(a.data(), static_cast<uint32_t>(a.size()), c), WebLoginParse::Ok);
  Bytes r;
  EXPECT_NE(samlBuildPromptRecord(c, 1, 1, 0, r), kStatusSuccess);
}

TEST(WebLoginRecord, AnswerAttributes) {
  const std::string text = "0123456789"s + '\0';
  const Bytes saml = samlResponseAttr(reinterpret_cast<const uint8_t*>(text.data()), 11);
  ASSERT_EQ(saml.size(), 19u);
  EXPECT_EQ((Bytes{saml[0], saml[1], saml[2], saml[3]}), (Bytes{0x04, 0x50, 19, 0}));
  EXPECT_EQ(word(saml, 4), 11u);
  EXPECT_EQ(saml.back(), 0);
  const Bytes oidc = oidcResponseAttr(reinterpret_cast<const uint8_t*>(text.data()), 11);
  ASSERT_EQ(oidc.size(), 17u);
  EXPECT_EQ((Bytes{oidc[0], oidc[1], oidc[2], oidc[3], oidc[4], oidc[5]}), (Bytes{0x04, 0x03, 17, 0, 11, 0}));
  // An answer the length word cannot count is not built.
  const Bytes huge(70000, 'a');
  EXPECT_TRUE(samlResponseAttr(huge.data(), 70000).empty());
  EXPECT_TRUE(oidcResponseAttr(huge.data(), 70000).empty());
}

struct Method {
  const char* name;
  uint32_t bit;
  E challenge;
  uint32_t promptType;
  uint16_t answerType;
  uint32_t originNoEncryption;
  const char* waitState;
};
const Method kSaml{"SAML", kAuthMethodSaml, E::SAML_CHALLENGE, 33, 0x5004, 200, "WaitForReturnSamlResponse"};
const Method kOidc{"OIDC", kAuthMethodOidc, E::OIDC_CHALLENGE, 34, 0x304, 194, "WaitForReturnOidcResponse"};

class WebLoginTest : public UserMethodTest {
 protected:
  void toChallenge(const Method& m, uint32_t minor, bool encrypted = true) {
    toHello(m.bit, 1, minor, u"");
    if (encrypted) preKey();
    postMessage(m.challenge, challengeOf(m));
  }
  static GwAuthMessage challengeOf(const Method& m) {
    return m.bit == kAuthMethodSaml ? krv::gateway::gwSamlChallenge({"https://sp/acs", "https://idp/login", "", ""}, 1)
                                    : krv::gateway::gwOidcChallenge({"https://rp/cb", "https://op/auth", "s"}, 1, 1);
  }
  std::optional<Bytes> prompt(const Method& m) { return Host::lastPrompt(notifications(), {m.promptType}); }
  std::optional<std::string> answerSent(const Method& m) {
    auto message = sentWith(m.answerType);
    if (!message) return std::nullopt;
    return m.bit == kAuthMethodSaml ? krv::gateway::gwSamlAssertion(*message) : krv::gateway::gwOidcCode(*message);
  }
  // The gateway's continuity exchange for the binding (compound above 5.15,
  // the keys already updated with the answer) and the client's answer checked.
  bool continuity(const Method& m, uint32_t minor, const std::string& answer) {
    delivered();
    krv::gateway::GwContinuityConfig g;
    g.sequence = kContinuitySequence;
    if (minor > 15) {
      const char* label = m.bit == kAuthMethodSaml ? krv::session_labels::kSamlUserAuthSigningLabel
                                                   : krv::session_labels::kOidcUserAuthSigningLabel;
      Bytes material(answer.begin(), answer.end());
      material.push_back(0);
      g.compound = true;
      g.compoundClientToServer = krv::gateway::gwCompoundUpdate(initialCompoundKey(0), 0, label, material);
      g.compoundServerToClient = krv::gateway::gwCompoundUpdate(initialCompoundKey(1), 0, label, material);
      g.compoundUpdatesBefore = 1;
      g.serverNonceLabel = kContinuityServerNonceLabel;
      g.clientNonceLabel = kContinuityClientNonceLabel;
      g.serverNonce = Bytes(64, 0x33);
    } else {
      g.clientToServer = legacyKey(0);
      g.serverToClient = legacyKey(1);
      g.clientValues = b().clientKeyValues;
      g.serverValues = b().serverKeyValues;
    }
    krv::gateway::GatewayContinuity gw(g);
    postMessage(E::CONTINUITY_SIG, gw.message());
    auto reply = sentWith(35);
    if (!reply || !gw.checkClientAnswer(*reply)) return false;
    delivered();
    post(E::CONTINUITY_ACK);
    return true;
  }
};

class WebLoginGatewayTest : public WebLoginTest,
                            public ::testing::WithParamInterface<std::tuple<const Method*, uint32_t>> {};

TEST_P(WebLoginGatewayTest, HostAnswerCheckedByTheGatewayThenContinuityToBound) {
  const Method& m = *std::get<0>(GetParam());
  const uint32_t minor = std::get<1>(GetParam());
  const std::string expected = m.bit == kAuthMethodSaml ? "PHNhbWw+assertion" : "code-4711";
  krv::testing::EventCapture events;
  toChallenge(m, minor);
  ASSERT_EQ(methodState(), m.waitState) << b().getErrorReason() << "/" << b().getErrorOrigin();
  const auto record = prompt(m);
  ASSERT_TRUE(record);
  EXPECT_EQ(word(*record, 8), id_);
  ASSERT_EQ(Host::answer(Host::webLoginAnswer(*record, std::u16string(expected.begin(), expected.end()))),
            kStatusSuccess);
  drain();
  ASSERT_EQ(methodState(), "WaitOnContinuityExchangeState");
  EXPECT_EQ(answerSent(m), expected);
  EXPECT_TRUE(b().compoundSigner.isCompounded());
  ASSERT_TRUE(continuity(m, minor, expected)) << b().getErrorReason() << "/" << b().getErrorOrigin();
  EXPECT_TRUE(bound());
  EXPECT_EQ(b().configuredUserAuthType, m.bit);
  // No event carries the answer.
  for (const auto& e : events.events())
    for (const auto& a : e.arguments) EXPECT_EQ(a.text().find(expected), std::string::npos) << e.eventId;
}

INSTANTIATE_TEST_SUITE_P(Methods, WebLoginGatewayTest,
                         ::testing::Combine(::testing::Values(&kSaml, &kOidc), ::testing::Values(15u, 19u)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)->name) + "_5_" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST_F(WebLoginTest, WrongAnswerIsRefusedByTheServer) {
  for (const Method* m : {&kSaml, &kOidc}) {
    SCOPED_TRACE(m->name);
    toChallenge(*m, 19);
    ASSERT_EQ(Host::answer(Host::webLoginAnswer(*prompt(*m), u"forged")), kStatusSuccess);
    drain();
    // The gateway reads the forged answer, not the account's.
    EXPECT_EQ(answerSent(*m), std::optional<std::string>("forged"));
    postStatus(E::ENTITY_REJECTED, 1326, 0x80070005u);
    EXPECT_NE(methodState(), "WaitOnContinuityExchangeState");
    EXPECT_FALSE(bound());
    if (binding(id_)) authBindingTeardown(&b());
  }
}

// The user leaves the web login: the prompt released (host) or withdrawn
// (user), the entity's session and credentials cleared, the event forwarded.
TEST_F(WebLoginTest, LeavingTheWebLogin) {
  const E events[] = {E::DLG_USER_CANCEL, E::DLG_USER_BYPASS, E::DLG_USER_DISCONNECT,
                      E::USER_CANCEL,     E::USER_BYPASS,     E::USER_DISCONNECT};
  for (const Method* m : {&kSaml, &kOidc})
    for (E event : events) {
      SCOPED_TRACE(std::string(m->name) + " " + authEventName(static_cast<uint32_t>(event)));
      toChallenge(*m, 15);
      ASSERT_EQ(methodState(), m->waitState);
      const size_t before = entities_.calls().size();
      const size_t notesBefore = notifications().size();
      const bool fromHost = event == E::DLG_USER_CANCEL || event == E::DLG_USER_BYPASS || event == E::DLG_USER_DISCONNECT;
      if (fromHost) {
        ASSERT_EQ(Host::answer(Host::userLeaves(*prompt(*m), event)), kStatusSuccess);
        drain();
      } else {
        post(event);
      }
      const auto calls = entities_.calls();
      const std::string u = std::to_string(user_);
      EXPECT_NE(std::find(calls.begin() + before, calls.end(), "clear-session " + u), calls.end());
      EXPECT_NE(std::find(calls.begin() + before, calls.end(), "reset " + u), calls.end());
      const auto notes = notifications();
      const bool closed = std::any_of(notes.begin() + notesBefore, notes.end(), [](const auto& n) {
        return n.first == kAuthPromptNotifyKind && n.second.size() >= 4 && word(n.second, 0) == 17;
      });
      EXPECT_EQ(closed, !fromHost);
      EXPECT_NE(methodState(), m->waitState);
      EXPECT_FALSE(answerSent(*m));
      if (binding(id_)) authBindingTeardown(&b());
    }
}

TEST_F(WebLoginTest, EmptyAnswerKeepsWaiting) {
  toChallenge(kSaml, 15);
  ASSERT_EQ(Host::answer(Host::webLoginAnswer(*prompt(kSaml), u"late", /*empty=*/true)), kStatusSuccess);
  drain();
  EXPECT_EQ(methodState(), kSaml.waitState);
  EXPECT_FALSE(answerSent(kSaml));
}

TEST_F(WebLoginTest, FlushRuleAndItsSetting) {
  ASSERT_EQ(krv::configSetDword(1, "SamlFlushBrowser", nullptr, krv::ConfigScope::ProfileState), kStatusSuccess);
  toChallenge(kSaml, 15);
  EXPECT_EQ((*prompt(kSaml))[33], 1);
  ASSERT_EQ(Host::answer(Host::webLoginAnswer(*prompt(kSaml), u"a")), kStatusSuccess);
  drain();
  uint32_t value = 0;
  EXPECT_NE(krv::configGetDword(&value, "SamlFlushBrowser", nullptr, krv::ConfigScope::ProfileState), kStatusSuccess);
  // Without the setting: only a running re-authentication flushes.
  EXPECT_EQ(webLoginFlushFlag(b()), 0);
  b().reauthInProgress = 1;
  EXPECT_EQ(webLoginFlushFlag(b()), 1);
}

TEST_F(WebLoginTest, OidcErrorOnReason113PostsTwoConnectionStates) {
  for (uint32_t reason : {113u, 112u}) {
    SCOPED_TRACE(reason);
    const size_t before = session_.connectionStates().size();
    toChallenge(kOidc, 15);
    postStatus(E::ERROR, reason, 0x80070005u);
    const auto states = session_.connectionStates();
    const std::vector<std::string> added(states.begin() + before, states.end());
    EXPECT_EQ(added, reason == 113 ? (std::vector<std::string>{"1 0 0", "0 0 162"}) : std::vector<std::string>{});
    if (binding(id_)) authBindingTeardown(&b());
  }
  // SAML posts none.
  const size_t before = session_.connectionStates().size();
  toChallenge(kSaml, 15);
  postStatus(E::ERROR, 113, 0x80070005u);
  EXPECT_EQ(session_.connectionStates().size(), before);
}

TEST_F(WebLoginTest, ChallengeRefusalsByReasonAndOrigin) {
  struct Case {
    const char* name;
    const Method* m;
    bool encrypted, payload, quiet;
    std::vector<krv::gateway::GwAuthAttribute> attributes;
    uint32_t reason, origin;
  };
  const auto saml = [](std::vector<std::string> t) { return krv::gateway::gwSamlChallenge(t, 0).attributes; };
  const auto oidc = [](std::vector<std::string> t) { return krv::gateway::gwOidcChallenge(t, 0, 0).attributes; };
  const Case cases[] = {
      {"SAML without encryption", &kSaml, false, true, false, saml({"r", "t"}), 45, 200},
      {"OIDC without encryption", &kOidc, false, true, false, oidc({"r", "t"}), 45, 194},
      {"SAML no payload", &kSaml, true, false, false, {}, 15, 432},
      {"OIDC no payload", &kOidc, true, false, false, {}, 15, 320},
      {"SAML no attribute", &kSaml, true, true, false, {{22, Bytes(8, 0)}}, 45, 451},
      {"OIDC no attribute", &kOidc, true, true, false, {{22, Bytes(8, 0)}}, 45, 339},
      {"SAML empty target", &kSaml, true, true, false, saml({"r", ""}), 45, 470},
      {"OIDC empty target", &kOidc, true, true, false, oidc({"r", ""}), 45, 357},
      {"SAML prompts suppressed", &kSaml, true, true, true, saml({"r", "t"}), 146, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    krv::configSetDword(c.quiet ? 1 : 0, "AllDialogQuell", nullptr, krv::ConfigScope::ProfileSettings);
    toHello(c.m->bit, 1, 15, u"");
    if (c.encrypted) preKey();
    if (c.payload) {
      GwAuthMessage msg;
      msg.attributes = c.attributes;
      postMessage(c.m->challenge, msg);
    } else {
      post(c.m->challenge);
    }
    EXPECT_EQ(b().getErrorReason(), c.reason);
    EXPECT_EQ(b().getErrorOrigin(), c.origin);
    EXPECT_FALSE(prompt(*c.m));
    authBindingTeardown(&b());
  }
}

TEST_F(WebLoginTest, LengthsPastTheAttributeAreRefused) {
  for (const Method* m : {&kSaml, &kOidc}) {
    SCOPED_TRACE(m->name);
    GwAuthMessage msg = challengeOf(*m);
    msg.attributes[0].value.pop_back();  // the last text one byte short
    toHello(m->bit, 1, 15, u"");
    preKey();
    postMessage(m->challenge, msg);
    EXPECT_EQ(b().getErrorReason(), 45u);
    EXPECT_EQ(b().getErrorOrigin(), m->bit == kAuthMethodSaml ? 463u : 350u);
    authBindingTeardown(&b());
  }
}

TEST_F(WebLoginTest, AcceptEventIsNotHandled) {
  toChallenge(kSaml, 15);
  krv::testing::EventCapture events;
  post(E::SAML_ACCEPT);
  EXPECT_EQ(events.count(krv::auth::EV_SSI_UNEXPECTED_BIND_EVENT), 1u);
  EXPECT_EQ(methodState(), kSaml.waitState);
  EXPECT_EQ(b().getErrorReason(), 0u);
}

}  // namespace web_login_machine_test
