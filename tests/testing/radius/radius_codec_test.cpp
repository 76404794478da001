// The test RADIUS client's codec pinned by hand-written packets: the
// Access-Request layout with its EAP-Message pieces and
// Message-Authenticator, the checks of an answer, and the MS-MPPE key
// encryption (the MACs and digests computed here with OpenSSL).
#include "testing/radius/radius_codec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

namespace radius_codec_test {

using krv::radius::Bytes;

const std::string kSecret = "xyzzy5461";
const uint8_t kRequestAuthenticator[16] = {0x0f, 0x40, 0x3f, 0x94, 0x73, 0x97, 0x80, 0x57,
                                           0xbd, 0x83, 0xd5, 0xcb, 0x98, 0xf4, 0x22, 0x7a};

Bytes md5(const Bytes& data) {
  Bytes out(16);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}
Bytes hmacMd5(const Bytes& data) {
  Bytes out(16);
  size_t n = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, kSecret.data(), kSecret.size(), data.data(), data.size(),
            out.data(), out.size(), &n);
  return out;
}

TEST(RadiusCodec, AccessRequestLayout) {
  Bytes eap(300);
  for (size_t i = 0; i < eap.size(); ++i) eap[i] = static_cast<uint8_t>(i);
  const Bytes state = {0xAB, 0xCD};
  const Bytes p = krv::radius::radiusAccessRequest(7, kRequestAuthenticator, kSecret, "nemo", eap, state);
  // Head (20) + User-Name (6) + EAP-Message 253 + 47 (+2 each) + State (4) + Message-Authenticator (18).
  ASSERT_EQ(p.size(), 20u + 6 + 255 + 49 + 4 + 18);
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[1], 7);
  EXPECT_EQ(p[2] << 8 | p[3], static_cast<int>(p.size()));
  EXPECT_EQ(0, std::memcmp(p.data() + 4, kRequestAuthenticator, 16));
  EXPECT_EQ(Bytes(p.begin() + 20, p.begin() + 26), (Bytes{1, 6, 'n', 'e', 'm', 'o'}));
  EXPECT_EQ(p[26], 79);
  EXPECT_EQ(p[27], 255);
  EXPECT_EQ(Bytes(p.begin() + 28, p.begin() + 28 + 253), Bytes(eap.begin(), eap.begin() + 253));
  EXPECT_EQ(p[281], 79);
  EXPECT_EQ(p[282], 49);
  EXPECT_EQ(Bytes(p.begin() + 330, p.begin() + 334), (Bytes{24, 4, 0xAB, 0xCD}));
  EXPECT_EQ(p[334], 80);
  EXPECT_EQ(p[335], 18);
  Bytes zeroed = p;
  std::memset(zeroed.data() + 336, 0, 16);
  EXPECT_EQ(Bytes(p.begin() + 336, p.end()), hmacMd5(zeroed));
}

// An answer written by hand: code, attributes, Message-Authenticator and
// Response Authenticator as a server computes them.
Bytes answer(uint8_t code, const std::vector<Bytes>& attributes, bool withMac = true) {
  Bytes p = {code, 7, 0, 0};
  p.insert(p.end(), kRequestAuthenticator, kRequestAuthenticator + 16);
  for (const Bytes& a : attributes) p.insert(p.end(), a.begin(), a.end());
  size_t macAt = 0;
  if (withMac) {
    p.push_back(80);
    p.push_back(18);
    macAt = p.size();
    p.resize(p.size() + 16, 0);
  }
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  if (withMac) {
    const Bytes mac = hmacMd5(p);
    std::memcpy(p.data() + macAt, mac.data(), 16);
  }
  Bytes forDigest = p;
  forDigest.insert(forDigest.end(), kSecret.begin(), kSecret.end());
  const Bytes digest = md5(forDigest);
  std::memcpy(p.data() + 4, digest.data(), 16);
  return p;
}

Bytes vendorKey(uint8_t type, const Bytes& encrypted) {
  Bytes v = {26, static_cast<uint8_t>(2 + 6 + encrypted.size()), 0, 0, 0x01, 0x37, type,
             static_cast<uint8_t>(2 + encrypted.size())};
  v.insert(v.end(), encrypted.begin(), encrypted.end());
  return v;
}

TEST(RadiusCodec, AnswersAreCheckedAndTheirKeysDecrypted) {
  const Bytes sendKey(32, 0x11), recvKey(32, 0x22);
  const Bytes eapSuccess = {79, 6, 3, 9, 0, 4};
  const Bytes accept = answer(2, {eapSuccess, vendorKey(16, krv::radius::radiusEncryptMppeKey(sendKey, kSecret,
                                                                                            kRequestAuthenticator, 0x8001)),
                                  vendorKey(17, krv::radius::radiusEncryptMppeKey(recvKey, kSecret,
                                                                                  kRequestAuthenticator, 0x8002))});
  auto read = krv::radius::radiusReadAnswer(accept, kRequestAuthenticator, kSecret);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->code, 2);
  EXPECT_EQ(read->eapMessage, (Bytes{3, 9, 0, 4}));
  EXPECT_EQ(read->mppeSendKey, sendKey);
  EXPECT_EQ(read->mppeRecvKey, recvKey);
  struct Case {
    const char* name;
    Bytes packet;
  };
  Bytes tampered = accept;
  tampered[24] ^= 1;
  Bytes wrongLength = accept;
  wrongLength[3] = static_cast<uint8_t>(wrongLength[3] + 1);
  const Case refused[] = {
      {"a changed byte", tampered},
      {"a length beyond the bytes", wrongLength},
      {"an EAP message without Message-Authenticator", answer(11, {eapSuccess}, false)},
      {"shorter than a head", Bytes(19, 0)},
  };
  for (const Case& k : refused)
    EXPECT_FALSE(krv::radius::radiusReadAnswer(k.packet, kRequestAuthenticator, kSecret)) << k.name;
  // A reject without EAP needs no Message-Authenticator.
  EXPECT_TRUE(krv::radius::radiusReadAnswer(answer(3, {}, false), kRequestAuthenticator, kSecret));
}

TEST(RadiusCodec, MppeKeyEncryptionFollowsTheSaltedMd5Chain) {
  const Bytes key(16, 0x5C);
  const Bytes enc = krv::radius::radiusEncryptMppeKey(key, kSecret, kRequestAuthenticator, 0x8123);
  // Salt (high bit set), then two blocks: {16, key, 15 zero bytes}.
  ASSERT_EQ(enc.size(), 2u + 32);
  EXPECT_EQ(enc[0], 0x81);
  EXPECT_EQ(enc[1], 0x23);
  Bytes b1Input(kSecret.begin(), kSecret.end());
  b1Input.insert(b1Input.end(), kRequestAuthenticator, kRequestAuthenticator + 16);
  b1Input.insert(b1Input.end(), enc.begin(), enc.begin() + 2);
  const Bytes b1 = md5(b1Input);
  EXPECT_EQ(enc[2] ^ b1[0], 16);
  EXPECT_EQ(enc[3] ^ b1[1], 0x5C);
  auto back = krv::radius::radiusDecryptMppeKey(enc, kSecret, kRequestAuthenticator);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, key);
  Bytes noSaltBit = enc;
  noSaltBit[0] &= 0x7F;
  EXPECT_FALSE(krv::radius::radiusDecryptMppeKey(noSaltBit, kSecret, kRequestAuthenticator));
  EXPECT_FALSE(krv::radius::radiusDecryptMppeKey(Bytes(enc.begin(), enc.end() - 1), kSecret, kRequestAuthenticator));
}

}  // namespace radius_codec_test
