#include <gtest/gtest.h>

#include "testing/gateway/auth/gateway_keyx.h"
#include "testing/gateway/auth/gateway_securid_method.h"

namespace gateway_user_method_test {

using namespace krv::gateway;

GwAuthMessage one(uint16_t type, Bytes value) { return {0, {{type, std::move(value)}}}; }
// A PAP attribute's value as the client sends it: {u32 blob length, blob
// {u32 total, u16 kind 1, u16 header 10, u16 name length 0, segment {u16 1,
// u16 segment length, u16 n, the n text bytes, 0}}}.
Bytes papValue(const std::string& text) {
  const uint16_t n = static_cast<uint16_t>(text.size());
  const uint16_t segment = static_cast<uint16_t>(6 + n + 1);
  const uint32_t total = 10 + segment;
  Bytes v = {static_cast<uint8_t>(total), 0, 0, 0, static_cast<uint8_t>(total), 0, 0, 0, 1, 0, 10, 0, 0, 0,
             1, 0, static_cast<uint8_t>(segment), 0, static_cast<uint8_t>(n), 0};
  v.insert(v.end(), text.begin(), text.end());
  v.push_back(0);
  return v;
}

// The SecurID conversation: the hello is challenged, a wrong passcode or a
// wrong prompt answer refuses the user with the logon-failure status, the
// right ones lead through the script to the accept with the given keys.
TEST(GatewaySecurIdUserMethod, PasscodeAndScriptDecideTheOutcome) {
  struct Case {
    const char* name;
    std::string passcode;
    std::string answer;  // to the one prompt
    GwUserMethodTurn::Outcome outcome;
  };
  for (const Case& k : {Case{"accepted", "123456", "8642", GwUserMethodTurn::Outcome::Accepted},
                        Case{"wrong passcode", "000000", "", GwUserMethodTurn::Outcome::Rejected},
                        Case{"wrong answer", "123456", "1111", GwUserMethodTurn::Outcome::Rejected}}) {
    SCOPED_TRACE(k.name);
    GatewaySecurIdUserMethod method({"123456", {{4, {}, "8642"}}}, Bytes(16, 1), Bytes(16, 2));
    EXPECT_EQ(method.authType(), 32u);
    EXPECT_EQ(method.credentialType(), 2u);
    EXPECT_FALSE(method.takes(one(2, {})));
    GwUserMethodTurn turn = method.onClientMessage(one(0x802, {0, 0}));
    ASSERT_EQ(turn.answers.size(), 1u);
    EXPECT_NE(turn.answers[0].find(0x803), nullptr);
    turn = method.onClientMessage(one(0x804, papValue(k.passcode)));
    if (turn.outcome == GwUserMethodTurn::Outcome::Running) {
      ASSERT_EQ(turn.answers.size(), 1u);
      EXPECT_NE(turn.answers[0].find(0x81A), nullptr);
      turn = method.onClientMessage(one(0x81B, papValue(k.answer)));
    }
    ASSERT_EQ(turn.outcome, k.outcome);
    if (k.outcome == GwUserMethodTurn::Outcome::Accepted) {
      EXPECT_EQ(turn.clientToServer, Bytes(16, 1));
      EXPECT_EQ(turn.serverToClient, Bytes(16, 2));
      EXPECT_EQ(method.answers(), 1u);
    } else {
      ASSERT_EQ(turn.answers.size(), 1u);
      EXPECT_NE(turn.answers[0].find(8), nullptr) << "the logon-failure status";
    }
    EXPECT_EQ(method.onClientMessage(one(0x804, papValue("123456"))).outcome, GwUserMethodTurn::Outcome::Running)
        << "nothing after the end";
  }
}

// The key message's header: flag 1 and the server's signature over the
// message as it travels, legacy (16 bytes) or compound (48).
TEST(GatewayUserMethodHeader, SignedWithTheServerKey) {
  GwAuthMessage m = one(19, Bytes(8, 7));
  GatewayBindingPeer peer;
  const Bytes plain = peer.makeHeader(m, 9);
  const Bytes key(64, 0x42);
  for (const bool compound : {false, true}) {
    SCOPED_TRACE(compound);
    const auto header = gwAuthDecodeHeader(gwSignedMethodHeader(compound, key, 9, plain));
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->flag, 1);
    EXPECT_EQ(header->message, gwAuthDecodeHeader(plain)->message);
    EXPECT_EQ(header->signature, compound ? gwCompoundMac("SHA384", key, 9, header->message)
                                          : gwLegacySignature(key, 9, header->message));
    EXPECT_EQ(header->signature.size(), compound ? 48u : 16u);
  }
  EXPECT_TRUE(gwSignedMethodHeader(false, key, 9, Bytes{1}).empty());
}

}  // namespace gateway_user_method_test
