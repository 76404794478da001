#include "auth/engine/ntlm_password_change.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/rc4.h"
#include "tests/fixtures/hex_bytes.h"

namespace ntlm_password_change_test {

using Bytes = std::vector<uint8_t>;
using krv::testing::hexBytes;

Bytes bytesOf(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

// The MS-CHAPv2 example password "clientPass": its NT hash, and the two DES
// operations keyed with it (the first 16 bytes of the example's NT response,
// challenge D02E4386BCE91226).
TEST(NtlmPasswordChangeTest, HashesMatchTheMsChapExample) {
  uint8_t hash[16];
  ntlmNtHash(u"clientPass", hash);
  EXPECT_EQ(bytesOf(hash, 16), hexBytes("44EBBA8D5312B8D611474411F56989AE"));
  const Bytes data = hexBytes("D02E4386BCE91226 D02E4386BCE91226");
  uint8_t out[16];
  ASSERT_EQ(ntlmHashUnderHash(hash, data.data(), out), kStatusSuccess);
  EXPECT_EQ(bytesOf(out, 16), hexBytes("82309ECD8D708B5E A08FAA3981CD8354"));
}

TEST(NtlmPasswordChangeTest, BlockDecryptsUnderTheOldHashToTheNewPassword) {
  NtlmPasswordChangeBlocks blocks;
  ASSERT_EQ(ntlmBuildPasswordChange(u"Old#Pass1", u"N\u00e9wPass2", blocks), kStatusSuccess);
  uint8_t oldHash[16];
  ntlmNtHash(u"Old#Pass1", oldHash);
  uint8_t plain[kNtlmPasswordBlockLength];
  ASSERT_EQ(rc4Apply(oldHash, 16, blocks.newUnderOldNt, plain, kNtlmPasswordBlockLength), kStatusSuccess);
  const uint32_t length = plain[512] | plain[513] << 8 | plain[514] << 16 | static_cast<uint32_t>(plain[515]) << 24;
  ASSERT_EQ(length, 16u);
  const Bytes expected = {'N', 0, 0xe9, 0, 'w', 0, 'P', 0, 'a', 0, 's', 0, 's', 0, '2', 0};
  EXPECT_EQ(bytesOf(plain + 512 - 16, 16), expected);

  // The hash blocks are stable; the password blocks are random each time.
  NtlmPasswordChangeBlocks again;
  ASSERT_EQ(ntlmBuildPasswordChange(u"Old#Pass1", u"N\u00e9wPass2", again), kStatusSuccess);
  EXPECT_EQ(bytesOf(blocks.oldNtUnderNewNt, 16), bytesOf(again.oldNtUnderNewNt, 16));
  EXPECT_EQ(bytesOf(blocks.lmUnderNewNt, 16), bytesOf(again.lmUnderNewNt, 16));
  EXPECT_NE(bytesOf(blocks.newUnderOldNt, 516), bytesOf(again.newUnderOldNt, 516));
  EXPECT_NE(bytesOf(blocks.newUnderLm, 516), bytesOf(again.newUnderLm, 516));

  // Old NT hash under the new one, recomputed from its parts.
  uint8_t newHash[16], expectedBlock[16];
  ntlmNtHash(u"N\u00e9wPass2", newHash);
  ASSERT_EQ(ntlmHashUnderHash(newHash, oldHash, expectedBlock), kStatusSuccess);
  EXPECT_EQ(bytesOf(blocks.oldNtUnderNewNt, 16), bytesOf(expectedBlock, 16));
}

TEST(NtlmPasswordChangeTest, LmBlockUsesTheEmptyPasswordLmHash) {
  const Bytes fill(512, 0x5A);
  NtlmPasswordChangeBlocks blocks;
  ASSERT_EQ(ntlmBuildPasswordChange(u"a", u"bc", blocks, fill.data(), fill.data()), kStatusSuccess);
  const Bytes lm = hexBytes("aad3b435b51404ee aad3b435b51404ee");
  uint8_t plain[kNtlmPasswordBlockLength];
  ASSERT_EQ(rc4Apply(lm.data(), 16, blocks.newUnderLm, plain, kNtlmPasswordBlockLength), kStatusSuccess);
  Bytes expected(512, 0x5A);
  expected[508] = 'b';
  expected[509] = 0;
  expected[510] = 'c';
  expected[511] = 0;
  expected.insert(expected.end(), {4, 0, 0, 0});
  EXPECT_EQ(bytesOf(plain, 516), expected);
}

TEST(NtlmPasswordChangeTest, PasswordLongerThanTheBlockIsRefused) {
  NtlmPasswordChangeBlocks blocks;
  EXPECT_EQ(ntlmBuildPasswordChange(u"old", std::u16string(257, u'x'), blocks), kStatusTooLong);
  EXPECT_EQ(ntlmBuildPasswordChange(u"old", std::u16string(256, u'x'), blocks), kStatusSuccess);
}

}  // namespace ntlm_password_change_test
