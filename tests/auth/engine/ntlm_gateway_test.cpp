// The client's NTLMv2 answer against the test gateway's NTLM server.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "auth/engine/ntlm_core.h"
#include "auth/engine/ntlm_password_change.h"
#include "testing/gateway/auth/gateway_ntlm.h"

namespace ntlm_gateway_test {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

struct Exchange {
  bool accepted = false;
  GatewayNtlmSession session;
  NtlmKeyBlock keys;
  Bytes message;
};

const uint8_t kServerChallenge[8] = {9, 8, 7, 6, 5, 4, 3, 2};

void runExchange(uint32_t flags, const std::u16string& user, const std::u16string& password,
                 const GatewayNtlmAccount& account, Exchange& out, int tamperAt = -1) {
  GatewayNtlmServerNames names;
  names.time = 0x01DB000000000000ull;
  const Bytes challengeBytes = gwNtlmChallenge(kServerChallenge, flags, names);
  NtlmChallenge challenge;
  ASSERT_EQ(ntlmParseChallenge(challengeBytes.data(), static_cast<uint32_t>(challengeBytes.size()), challenge),
            kStatusSuccess);
  EXPECT_EQ(challenge.computerName, u"GW");
  EXPECT_EQ(challenge.domainName, u"CORP");
  EXPECT_EQ(challenge.dnsDomainName, u"corp.test");
  NtlmAuthenticateInput input;
  input.user = user;
  input.domain = u"CORP";
  input.workstation = u"DEV";
  input.timestamp = 0x01DB000000001234ull;
  std::memset(input.clientChallenge, 0x3C, 8);
  for (int i = 0; i < 16; ++i) input.exportedSessionKey[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_EQ(ntlmComputeResponseKey(password, user, u"CORP", out.keys.responseKey), kStatusSuccess);
  ASSERT_EQ(ntlmBuildAuthenticate(challenge, input, out.keys, out.message), kStatusSuccess);
  if (tamperAt >= 0) out.message[tamperAt] ^= 0x01;
  out.accepted = gwNtlmVerifyAuthenticate(out.message, kServerChallenge, account, out.session);
}

TEST(NtlmGatewayTest, BothEndsDeriveTheSameKeys) {
  const GatewayNtlmAccount alice{u"alice", u"CORP", u"S3cret!"};
  const uint32_t flagSets[] = {0xE2898215, 0xA2898215, 0x82898215, 0x62898215};
  for (uint32_t flags : flagSets) {
    SCOPED_TRACE(flags);
    Exchange x;
    runExchange(flags, u"alice", u"S3cret!", alice, x);
    ASSERT_TRUE(x.accepted);
    EXPECT_EQ(x.session.user, u"alice");
    EXPECT_EQ(bytesOf(x.session.exportedSessionKey, 16), bytesOf(x.keys.exportedSessionKey, 16));
    EXPECT_EQ(bytesOf(x.session.clientSigningKey, 16), bytesOf(x.keys.clientSigningKey, 16));
    EXPECT_EQ(bytesOf(x.session.serverSigningKey, 16), bytesOf(x.keys.serverSigningKey, 16));
    EXPECT_EQ(bytesOf(x.session.clientSealingKey, 16), bytesOf(x.keys.clientSealingKey, 16));
    EXPECT_EQ(bytesOf(x.session.serverSealingKey, 16), bytesOf(x.keys.serverSealingKey, 16));
  }
}

TEST(NtlmGatewayTest, LatinOneUserNameIsUpperCasedAlikeOnBothEnds) {
  const GatewayNtlmAccount account{u"J\u00c9R\u00d4ME", u"CORP", u"pw"};
  Exchange x;
  runExchange(0xE2898215, u"j\u00e9r\u00f4me", u"pw", account, x);
  EXPECT_TRUE(x.accepted);
}

TEST(NtlmGatewayTest, RefusedAnswers) {
  const GatewayNtlmAccount alice{u"alice", u"CORP", u"S3cret!"};
  {
    Exchange x;
    runExchange(0xE2898215, u"alice", u"wrong", alice, x);
    EXPECT_FALSE(x.accepted);
  }
  {
    // One byte of NTProofStr (the NT response follows the names and the LM
    // response: 64 + CORP 8 + alice 10 + DEV 6 + 24).
    Exchange x;
    runExchange(0xE2898215, u"alice", u"S3cret!", alice, x, 64 + 8 + 10 + 6 + 24 + 5);
    EXPECT_FALSE(x.accepted);
  }
  {
    // A byte of the blob (the client challenge) breaks the proof too.
    Exchange x;
    runExchange(0xE2898215, u"alice", u"S3cret!", alice, x, 64 + 8 + 10 + 6 + 24 + 16 + 16);
    EXPECT_FALSE(x.accepted);
  }
  {
    Exchange x;
    runExchange(0xE2898215, u"bob", u"S3cret!", alice, x);
    EXPECT_FALSE(x.accepted);
  }
}

TEST(NtlmGatewayTest, GatewayTakesThePasswordChangeBlocks) {
  NtlmPasswordChangeBlocks blocks;
  ASSERT_EQ(ntlmBuildPasswordChange(u"Expired1", u"Fresh\u00e92", blocks), kStatusSuccess);
  const auto taken = gwNtlmCheckPasswordChange(u"Expired1", blocks.newUnderOldNt, blocks.oldNtUnderNewNt);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, u"Fresh\u00e92");
  // Under another old password, or with a changed hash block, nothing.
  EXPECT_FALSE(gwNtlmCheckPasswordChange(u"Expired2", blocks.newUnderOldNt, blocks.oldNtUnderNewNt).has_value());
  blocks.oldNtUnderNewNt[3] ^= 0x40;
  EXPECT_FALSE(gwNtlmCheckPasswordChange(u"Expired1", blocks.newUnderOldNt, blocks.oldNtUnderNewNt).has_value());
}

}  // namespace ntlm_gateway_test
