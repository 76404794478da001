#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/legacy_digest.h"
#include "tests/crypto/crypto_test_util.h"

namespace {

using krv::crypto_test::toHex;

// RFC 1320 and RFC 1321, appendix A.5.
struct LegacyDigestCase {
  std::string message;
  const char* md4;
  const char* md5;
};

const LegacyDigestCase kLegacyDigestCases[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "d9130a8164549fe818874806e1c7014b", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "e33b4ddc9c38f2199c3e7b164fcc0536", "57edf4a22be3c955ac49da2e2107b67a"},
};

std::string md4InPieces(const std::string& message, size_t piece) {
  Md4Context context;
  md4Init(&context);
  for (size_t at = 0; at < message.size(); at += piece) {
    md4Update(&context, message.data() + at, static_cast<uint32_t>(std::min(piece, message.size() - at)));
  }
  uint8_t digest[16];
  md4Final(digest, &context);
  return toHex(digest, 16);
}

std::string md5InPieces(const std::string& message, size_t piece) {
  Md5Context context;
  md5Init(&context);
  for (size_t at = 0; at < message.size(); at += piece) {
    md5Update(&context, message.data() + at, std::min(piece, message.size() - at));
  }
  uint8_t digest[16];
  md5Final(digest, &context);
  return toHex(digest, 16);
}

TEST(LegacyDigestTest, RfcTestSuitesWholeAndInPieces) {
  // The longest message crosses block boundaries in every piece size.
  for (const auto& c : kLegacyDigestCases) {
    SCOPED_TRACE(c.message);
    for (size_t piece : {size_t{100}, size_t{1}, size_t{63}, size_t{64}, size_t{65}}) {
      EXPECT_EQ(md4InPieces(c.message, piece), c.md4) << piece;
      EXPECT_EQ(md5InPieces(c.message, piece), c.md5) << piece;
    }
  }
  // Longer than two blocks, fed in pieces that straddle them.
  std::string long130(130, 'x');
  EXPECT_EQ(md5InPieces(long130, 1), md5InPieces(long130, 130));
  EXPECT_EQ(md4InPieces(long130, 65), md4InPieces(long130, 130));
}

TEST(LegacyDigestTest, Md4WipesItsContextAndMd5KeepsItsState) {
  Md4Context md4;
  md4Init(&md4);
  md4Update(&md4, "abc", 3);
  uint8_t digest[16];
  md4Final(digest, &md4);
  const auto* raw = reinterpret_cast<const uint8_t*>(&md4);
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + sizeof md4), std::vector<uint8_t>(sizeof md4, 0));

  Md5Context md5;
  md5Init(&md5);
  md5Update(&md5, "abc", 3);
  md5Final(digest, &md5);
  EXPECT_EQ(md5.index, 0u);
  // The state words still hold the final values: the digest is their bytes.
  EXPECT_EQ(static_cast<uint32_t>(md5.state[0]),
            uint32_t{digest[0]} | uint32_t{digest[1]} << 8 | uint32_t{digest[2]} << 16 | uint32_t{digest[3]} << 24);

  // One-shot MD4 over UTF-16LE text: the NT hash of "password".
  const char16_t password[] = u"password";
  md4HashWide(digest, password, 16);
  EXPECT_EQ(toHex(digest, 16), "8846f7eaee8fb117ad06bdd830b7586c");
  md4HashWide(nullptr, password, 16);  // writes nothing, does not crash
}

}  // namespace
