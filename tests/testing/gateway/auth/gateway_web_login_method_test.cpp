#include <gtest/gtest.h>

#include "crypto/session_labels.h"
#include "testing/gateway/auth/gateway_user_methods.h"
#include "testing/gateway/auth/gateway_web_login_method.h"

namespace gateway_web_login_method_test {

using namespace krv::gateway;

// SAML and OIDC: the user hello is challenged with the account's texts; the
// answer the stand-in issued is accepted with the answer and its zero as
// compound material under the method's label; any other answer, one of
// another length or a malformed one refuses the user with the logon
// failure.
TEST(GatewayWebLoginUserMethod, TheAnswerDecidesTheOutcome) {
  struct Case {
    const char* name;
    bool oidc;
    Bytes answer;  // the attribute value the client sends
    GwUserMethodTurn::Outcome outcome;
  };
  const auto saml = [](const std::string& text) {  // {u32 L, text, 0}
    Bytes v = {static_cast<uint8_t>(text.size() + 1), 0, 0, 0};
    v.insert(v.end(), text.begin(), text.end());
    v.push_back(0);
    return v;
  };
  const auto oidc = [](const std::string& text) {  // {u16 L, text, 0}
    Bytes v = {static_cast<uint8_t>(text.size() + 1), 0};
    v.insert(v.end(), text.begin(), text.end());
    v.push_back(0);
    return v;
  };
  const Case cases[] = {
      {"SAML accepted", false, saml("assertion-1"), GwUserMethodTurn::Outcome::Accepted},
      {"SAML other", false, saml("assertion-2"), GwUserMethodTurn::Outcome::Rejected},
      {"SAML longer", false, saml("assertion-11"), GwUserMethodTurn::Outcome::Rejected},
      {"SAML unterminated", false, Bytes{11, 0, 0, 0, 'a', 's', 's', 'e', 'r', 't', 'i', 'o', 'n', '-', '1'},
       GwUserMethodTurn::Outcome::Rejected},
      {"OIDC accepted", true, oidc("assertion-1"), GwUserMethodTurn::Outcome::Accepted},
      {"OIDC other", true, oidc("code"), GwUserMethodTurn::Outcome::Rejected},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    GatewayWebLoginUserMethod method({k.oidc, "assertion-1", {"a", "b", "c", "d"}});
    EXPECT_EQ(method.authType(), k.oidc ? 256u : 128u);
    const GwAuthMessage hello{0, {{static_cast<uint16_t>(k.oidc ? 0x302 : 0x5002), {}}}};
    ASSERT_TRUE(method.takes(hello));
    GwUserMethodTurn turn = method.onClientMessage(hello);
    ASSERT_EQ(turn.answers.size(), 1u);
    EXPECT_TRUE(turn.answers[0].find(k.oidc ? 0x303 : 0x5003));
    const GwAuthMessage answer{0, {{static_cast<uint16_t>(k.oidc ? 0x304 : 0x5004), k.answer}}};
    ASSERT_TRUE(method.takes(answer));
    turn = method.onClientMessage(answer);
    EXPECT_EQ(turn.outcome, k.outcome);
    if (k.outcome == GwUserMethodTurn::Outcome::Accepted) {
      EXPECT_STREQ(turn.compoundLabel, k.oidc ? krv::session_labels::kOidcUserAuthSigningLabel
                                              : krv::session_labels::kSamlUserAuthSigningLabel);
      const std::string expected = "assertion-1";
      Bytes material(expected.begin(), expected.end());
      material.push_back(0);
      EXPECT_EQ(turn.compoundMaterial, material);
    } else {
      ASSERT_EQ(turn.answers.size(), 1u);
      EXPECT_TRUE(turn.answers[0].find(8)) << "the logon failure";
    }
    EXPECT_TRUE(method.onClientMessage(answer).answers.empty()) << "nothing after the end";
  }
}

}  // namespace gateway_web_login_method_test
