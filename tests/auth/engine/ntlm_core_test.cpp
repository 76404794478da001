#include "auth/engine/ntlm_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/fixtures/hex_bytes.h"

namespace ntlm_core_test {

using Bytes = std::vector<uint8_t>;
using krv::testing::hexBytes;

Bytes bytesOf(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

// The published NTLMv2 example: user "User", domain "Domain", password
// "Password", server challenge 0123456789abcdef, client challenge aa x 8,
// time 0, random session key 55 x 16, server flags 0xe28a8233.
const Bytes kPublishedChallenge = hexBytes(
    "4e544c4d53535000 02000000 0c000c00 38000000 33828ae2 0123456789abcdef 0000000000000000"
    "24002400 44000000 060070170000000f"
    "530065007200760065007200"
    "02000c0044006f006d00610069006e00 01000c00530065007200760065007200 00000000");

Bytes publishedTargetInfo() {
  return hexBytes("02000c0044006f006d00610069006e00 01000c00530065007200760065007200 00000000");
}

TEST(NtlmCoreTest, PublishedChallengeParses) {
  ASSERT_EQ(kPublishedChallenge.size(), 104u);
  NtlmChallenge challenge;
  ASSERT_EQ(ntlmParseChallenge(kPublishedChallenge.data(), 104, challenge), kStatusSuccess);
  EXPECT_EQ(challenge.flags, 0xe28a8233u);
  EXPECT_EQ(bytesOf(challenge.serverChallenge, 8), hexBytes("0123456789abcdef"));
  EXPECT_EQ(challenge.targetInfo, publishedTargetInfo());
  EXPECT_EQ(challenge.computerName, u"Server");
  EXPECT_EQ(challenge.domainName, u"Domain");
  EXPECT_FALSE(challenge.hasDnsDomainName);
}

TEST(NtlmCoreTest, ResponseKeyAndLmHashKnownAnswers) {
  uint8_t key[16];
  ASSERT_EQ(ntlmComputeResponseKey(u"Password", u"User", u"Domain", key), kStatusSuccess);
  EXPECT_EQ(bytesOf(key, 16), hexBytes("0c868a403bfd7a93a3001ef22ef02e3f"));
  // The user name is upper-cased (Latin-1 too), the domain is not.
  uint8_t lower[16], upper[16], otherDomain[16];
  ASSERT_EQ(ntlmComputeResponseKey(u"pw", u"j\u00e9r\u00f4me", u"Corp", lower), kStatusSuccess);
  ASSERT_EQ(ntlmComputeResponseKey(u"pw", u"J\u00c9R\u00d4ME", u"Corp", upper), kStatusSuccess);
  ASSERT_EQ(ntlmComputeResponseKey(u"pw", u"J\u00c9R\u00d4ME", u"CORP", otherDomain), kStatusSuccess);
  EXPECT_EQ(bytesOf(lower, 16), bytesOf(upper, 16));
  EXPECT_NE(bytesOf(upper, 16), bytesOf(otherDomain, 16));
  EXPECT_EQ(ntlmUpperUserName(u"a\u00ff\u00f7z"), u"A\u00ff\u00d7Z");  // U+00FF stays, U+00F7 is in the range

  uint8_t lm[16];
  ASSERT_EQ(ntlmLmOwfV1("", lm), kStatusSuccess);
  EXPECT_EQ(bytesOf(lm, 16), hexBytes("aad3b435b51404ee aad3b435b51404ee"));
}

// The published example computes the response over the target info followed
// by four zero bytes; the builder copies the target info as the server sent
// it, so the example's trailing zeros are given as part of it here.
TEST(NtlmCoreTest, PublishedNtlmV2ResponseSessionKeysAndSeal) {
  NtlmChallenge challenge;
  ASSERT_EQ(ntlmParseChallenge(kPublishedChallenge.data(), 104, challenge), kStatusSuccess);
  challenge.targetInfo.insert(challenge.targetInfo.end(), 4, 0);
  NtlmAuthenticateInput input;
  input.domain = u"Domain";
  input.user = u"User";
  input.workstation = u"COMPUTER";
  input.timestamp = 0;
  std::memset(input.clientChallenge, 0xaa, 8);
  std::memset(input.exportedSessionKey, 0x55, 16);
  NtlmKeyBlock keys;
  ASSERT_EQ(ntlmComputeResponseKey(u"Password", u"User", u"Domain", keys.responseKey), kStatusSuccess);
  Bytes message;
  ASSERT_EQ(ntlmBuildAuthenticate(challenge, input, keys, message), kStatusSuccess);

  const uint32_t ntOffset = 64 + 12 + 8 + 16 + 24;
  EXPECT_EQ(bytesOf(message.data() + ntOffset, 16), hexBytes("68cd0ab851e51c96aabc927bebef6a1c"));
  EXPECT_EQ(bytesOf(keys.keyExchangeKey, 16), hexBytes("8de40ccadbc14a82f15cb0ad0de95ca3"));
  EXPECT_EQ(bytesOf(keys.encryptedRandomSessionKey, 16), hexBytes("c5dad2544fc9799094ce1ce90bc9d03e"));
  EXPECT_EQ(bytesOf(message.data() + message.size() - 16, 16), hexBytes("c5dad2544fc9799094ce1ce90bc9d03e"));
  EXPECT_EQ(keys.sealKeyLength, 16u);

  // Sealing "Plaintext" and signing it with sequence 0 under the client keys.
  const Bytes plain = hexBytes("50006c00610069006e007400650078007400");
  Bytes sealed(plain.size());
  ASSERT_EQ(keys.clientSealing.crypt(plain.data(), sealed.data(), static_cast<uint32_t>(plain.size())),
            kStatusSuccess);
  EXPECT_EQ(sealed, hexBytes("54e50165bf1936dc996020c1811b0f06fb5f"));
  uint8_t signature[16];
  ASSERT_EQ(ntlmMakeSignature(keys.clientSigningKey, keys.clientSealing, 0, plain.data(),
                              static_cast<uint32_t>(plain.size()), signature),
            kStatusSuccess);
  EXPECT_EQ(bytesOf(signature, 16), hexBytes("01000000 7fb38ec5c55d4976 00000000"));
}

// Header fields and payload order; the session-key field is empty at the end
// of the message when the server did not offer key exchange.
TEST(NtlmCoreTest, AuthenticateLayoutWithAndWithoutKeyExchange) {
  for (const bool keyExchange : {true, false}) {
    SCOPED_TRACE(keyExchange);
    NtlmChallenge challenge;
    challenge.flags = 0xA2898215 | (keyExchange ? kNtlmNegotiateKeyExch : 0);
    challenge.targetInfo = hexBytes("0100020041000000");  // T = 8
    NtlmAuthenticateInput input;
    input.domain = u"CORP";      // D 8
    input.user = u"alice";       // U 10
    input.workstation = u"WS";   // W 4
    input.timestamp = 0x0102030405060708ull;
    std::memset(input.clientChallenge, 0x11, 8);
    std::memset(input.exportedSessionKey, 0x22, 16);
    NtlmKeyBlock keys;
    Bytes m;
    ASSERT_EQ(ntlmBuildAuthenticate(challenge, input, keys, m), kStatusSuccess);
    const uint32_t lm = 64 + 8 + 10 + 4, nt = lm + 24, ntLength = 44 + 8, key = nt + ntLength;
    ASSERT_EQ(m.size(), key + (keyExchange ? 16u : 0u));
    auto field = [&](uint32_t at) {
      return std::vector<uint32_t>{static_cast<uint32_t>(m[at] | m[at + 1] << 8),
                                   static_cast<uint32_t>(m[at + 2] | m[at + 3] << 8),
                                   static_cast<uint32_t>(m[at + 4] | m[at + 5] << 8 | m[at + 6] << 16 | m[at + 7] << 24)};
    };
    EXPECT_EQ(bytesOf(m.data(), 12), hexBytes("4e544c4d5353500003000000"));
    EXPECT_EQ(field(12), (std::vector<uint32_t>{24, 24, lm}));
    EXPECT_EQ(field(20), (std::vector<uint32_t>{ntLength, ntLength, nt}));
    EXPECT_EQ(field(28), (std::vector<uint32_t>{8, 8, 64}));
    EXPECT_EQ(field(36), (std::vector<uint32_t>{10, 10, 72}));
    EXPECT_EQ(field(44), (std::vector<uint32_t>{4, 4, 82}));
    const uint32_t keyLength = keyExchange ? 16 : 0;
    EXPECT_EQ(field(52), (std::vector<uint32_t>{keyLength, keyLength, key}));
    const uint32_t flags = m[60] | m[61] << 8 | m[62] << 16 | static_cast<uint32_t>(m[63]) << 24;
    EXPECT_EQ(flags, challenge.flags & 0xE0889015);
    EXPECT_EQ(bytesOf(m.data() + 64, 22), hexBytes("43004f00520050006100 6c0069006300650057005300"));
    EXPECT_EQ(bytesOf(m.data() + lm, 24), Bytes(24, 0));
    EXPECT_EQ(bytesOf(m.data() + nt + 16, 28),
              hexBytes("0101000000000000 0807060504030201 1111111111111111 00000000"));
    EXPECT_EQ(bytesOf(m.data() + nt + 44, 8), challenge.targetInfo);
    if (keyExchange) {
      EXPECT_EQ(bytesOf(m.data() + key, 16), bytesOf(keys.encryptedRandomSessionKey, 16));
    }
  }
}

TEST(NtlmCoreTest, SealKeyLengthFollowsTheFlags) {
  const uint8_t exported[16] = {1, 2, 3};
  const uint8_t base[16] = {4, 5, 6};
  NtlmKeyBlock k128, k56, k40;
  ASSERT_EQ(ntlmDeriveSessionKeys(kNtlmNegotiate128 | kNtlmNegotiate56, exported, base, k128), kStatusSuccess);
  ASSERT_EQ(ntlmDeriveSessionKeys(kNtlmNegotiate56, exported, base, k56), kStatusSuccess);
  ASSERT_EQ(ntlmDeriveSessionKeys(0, exported, base, k40), kStatusSuccess);
  EXPECT_EQ(k128.sealKeyLength, 16u);
  EXPECT_EQ(k56.sealKeyLength, 7u);
  EXPECT_EQ(k40.sealKeyLength, 5u);
  EXPECT_NE(bytesOf(k128.clientSealingKey, 16), bytesOf(k56.clientSealingKey, 16));
  EXPECT_NE(bytesOf(k56.clientSealingKey, 16), bytesOf(k40.clientSealingKey, 16));
  // Signing keys do not depend on the seal strength.
  EXPECT_EQ(bytesOf(k128.serverSigningKey, 16), bytesOf(k40.serverSigningKey, 16));
}

// A challenge of n bytes with the target info given at `offset` / `length`
// and the pairs placed at offset 56.
Bytes challengeWith(const Bytes& pairs, uint32_t offset, uint32_t length, uint32_t extra = 0) {
  Bytes m = hexBytes("4e544c4d53535000 02000000 00000000 00000000 15820000 0102030405060708 0000000000000000");
  m.resize(56, 0);
  m[40] = static_cast<uint8_t>(length);
  m[41] = static_cast<uint8_t>(length >> 8);
  m[42] = m[40];
  m[43] = m[41];
  for (int i = 0; i < 4; ++i) m[44 + i] = static_cast<uint8_t>(offset >> (8 * i));
  m.insert(m.end(), pairs.begin(), pairs.end());
  m.resize(m.size() + extra, 0);
  return m;
}

TEST(NtlmCoreTest, ChallengeRefusals) {
  const Bytes good = hexBytes("01000200 4100 00000000");  // computer "A", end of list
  struct Case {
    const char* name;
    Bytes message;
    bool accepted;
  };
  Bytes wrongType = challengeWith(good, 56, 10);
  wrongType[8] = 3;
  Bytes wrongSignature = challengeWith(good, 56, 10);
  wrongSignature[7] = 'X';
  Bytes short55 = challengeWith({}, 55, 0);
  short55.resize(55);
  const Case cases[] = {
      {"good", challengeWith(good, 56, 10), true},
      {"dns name only", challengeWith(hexBytes("04000400 61006200"), 56, 8), true},
      {"shorter than 56", short55, false},
      {"wrong signature", wrongSignature, false},
      {"wrong type", wrongType, false},
      {"offset at the end", challengeWith(good, 66, 0), false},
      {"range past the end", challengeWith(good, 56, 11), false},
      {"range wraps", challengeWith(good, 0xFFFFFFF8u, 10), false},
      {"pair head past the range", challengeWith(hexBytes("01000200 4100 0000"), 56, 8), false},
      {"pair value past the range", challengeWith(hexBytes("01000400 4100"), 56, 6, 4), false},
      {"odd name length", challengeWith(hexBytes("02000300 410042 00000000"), 56, 11), false},
      {"no name pair", challengeWith(hexBytes("07000800 0000000000000000 00000000"), 56, 16), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NtlmChallenge out;
    out.computerName = u"stale";
    const Status status = ntlmParseChallenge(c.message.data(), static_cast<uint32_t>(c.message.size()), out);
    EXPECT_EQ(status == kStatusSuccess, c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(out.computerName.empty());
      EXPECT_TRUE(out.targetInfo.empty());
    }
  }
}

TEST(NtlmCoreTest, TimeSkewRule) {
  constexpr uint64_t kSecond = 10000000ull;
  const uint64_t server = 0x01D0000012345678ull;
  struct Case {
    uint64_t client;
    uint64_t serverTime;
    bool useServer;
  };
  const Case cases[] = {
      {server + 1800 * kSecond, server, false},
      {server + 1801 * kSecond, server, true},
      {server - 1800 * kSecond, server, false},
      {server - 1801 * kSecond, server, true},
      {server + 5000 * kSecond, 0, false},  // no server time known
  };
  for (const Case& c : cases) {
    bool used = false;
    const uint64_t stamp = ntlmChooseTimestamp(c.client, c.serverTime, 0xCAFEBABE, &used);
    EXPECT_EQ(used, c.useServer);
    EXPECT_EQ(stamp, c.useServer ? 0x01D00000CAFEBABEull : c.client);
  }
}

TEST(NtlmCoreTest, NameSplit) {
  struct Case {
    std::u16string user, domain;
    bool suffixIsDomain;
    std::u16string wantUser, wantDomain;
  };
  const Case cases[] = {
      {u"alice", u"CORP", true, u"alice", u"CORP"},
      {u"CORP\\alice", u"", false, u"alice", u"CORP"},
      {u"CORP\\", u"", false, u"", u"CORP"},
      {u"A\\B\\c", u"", false, u"B\\c", u"A"},
      {u"alice@CORP", u"", true, u"alice", u"CORP"},
      {u"alice@corp.example", u"", true, u"alice@corp.example", u""},
      {u"alice@CORP", u"", false, u"alice@CORP", u""},
      {u"a@b@CORP", u"", true, u"a@b", u"CORP"},
      {u"a@b.c@CORP", u"", true, u"a@b.c", u"CORP"},
      {u"alice", u"", true, u"alice", u""},
  };
  for (const Case& c : cases) {
    std::u16string user, domain;
    ntlmSplitUserName(c.user, c.domain, c.suffixIsDomain, user, domain);
    EXPECT_EQ(user, c.wantUser);
    EXPECT_EQ(domain, c.wantDomain);
  }
  EXPECT_EQ(ntlmDomainToSend(u"ws-\u00c9t\u00e9", u"WS-\u00e9T\u00c9"), u"");
  EXPECT_EQ(ntlmDomainToSend(u"CORP", u"WS01"), u"CORP");
  EXPECT_EQ(ntlmDomainToSend(u"CORP", u"CORPX"), u"CORP");
}

}  // namespace ntlm_core_test
