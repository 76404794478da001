// The test gateway's copy of a binding's compound signer against the
// client's own: the initial keys, and updates of one or both directions in
// the order a binding makes them, give the same keys on both ends (the
// gateway computes them on OpenSSL apart from the client's classes).
#include <gtest/gtest.h>

#include "security/session/message_signing.h"
#include "crypto/session_labels.h"
#include "testing/gateway/auth/gateway_negotiation.h"

namespace gateway_compound_keys_test {

using krv::gateway::Bytes;

Bytes clientKey(const c_CompoundMacSigning& s, uint32_t direction) {
  return Bytes(s.key(direction), s.key(direction) + s.keyLength());
}

TEST(GatewayCompoundKeys, FollowTheClientsSignerThroughABindingsUpdates) {
  c_CompoundMacSigning client;
  krv::gateway::GwCompoundKeys gateway;
  ASSERT_EQ(client.keyLength(), 32u);
  EXPECT_EQ(gateway.clientToServer(), clientKey(client, 0));
  EXPECT_EQ(gateway.serverToClient(), clientKey(client, 1));
  EXPECT_NE(gateway.clientToServer(), gateway.serverToClient());

  namespace labels = krv::session_labels;
  struct Step {
    const char* label;
    Bytes data;
    uint32_t selector;
  };
  const Step steps[] = {
      {labels::kSessionKeysSigningLabel, Bytes(32, 0xA1), 1},  // a key exchange's SMR_MAC keys
      {labels::kSessionKeysSigningLabel, Bytes(32, 0xB2), 2},
      {labels::kNtlmUserAuthSigningLabel, Bytes(16, 0x5C), 0},  // a user method
      {labels::kEapUserAuthCompletionLabel, Bytes{}, 0},         // a method without key material
      {labels::kContinuityServerNonceText, Bytes(64, 0x33), 0},
      {labels::kContinuityClientNonceText, Bytes(64, 0x44), 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    ASSERT_EQ(client.update(step.label, step.data.data(), static_cast<uint32_t>(step.data.size()), step.selector),
              kStatusSuccess);
    gateway.update(step.label, step.data, step.selector);
    EXPECT_EQ(gateway.clientToServer(), clientKey(client, 0));
    EXPECT_EQ(gateway.serverToClient(), clientKey(client, 1));
  }
}

}  // namespace gateway_compound_keys_test
