// The EAP module's crypto against published answers (RFC 2759 section 9.2,
// RFC 3079 section 3.5, RFC 1320, RFC 2202, RFC 6229) and against OpenSSL's
// own legacy MD4, DES and RC4 (loaded into a library context of the test's
// own, never the process-wide one).
#include "auth/supplicant/eap_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>
#include <vector>

#include "auth/supplicant/eap_support.h"
#include "auth/supplicant/supplicant_os.h"
#include "tests/fixtures/engine_test.h"

namespace eap_crypto_test {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}
const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// OpenSSL's legacy algorithms in a private library context.
class LegacyOpenSsl {
 public:
  LegacyOpenSsl() : ctx_(OSSL_LIB_CTX_new()) {
    legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
    default_ = OSSL_PROVIDER_load(ctx_, "default");
  }
  ~LegacyOpenSsl() {
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(ctx_);
  }
  bool ok() const { return legacy_ && default_; }
  Bytes md4(const Bytes& data) {
    EVP_MD* md = EVP_MD_fetch(ctx_, "MD4", nullptr);
    Bytes out(16);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    EVP_MD_free(md);
    return out;
  }
  Bytes cipher(const char* name, const Bytes& key, const Bytes& data) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(ctx_, name, nullptr);
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptInit_ex2(x, c, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_set_key_length(x, static_cast<int>(key.size()));
    EVP_EncryptInit_ex2(x, nullptr, key.data(), nullptr, nullptr);
    EVP_CIPHER_CTX_set_padding(x, 0);
    EVP_EncryptUpdate(x, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(x, out.data() + n, &m);
    out.resize(static_cast<size_t>(n + m));
    EVP_CIPHER_CTX_free(x);
    EVP_CIPHER_free(c);
    return out;
  }

 private:
  OSSL_LIB_CTX* ctx_;
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
};

const Bytes kAuthChallenge = hex("5B 5D 7C 7D 7B 3F 2F 3E 3C 2C 60 21 32 26 26 28");
const Bytes kPeerChallenge = hex("21 40 23 24 25 5E 26 2A 28 29 5F 2B 3A 33 7C 7E");
const Bytes kNtResponse = hex("82 30 9E CD 8D 70 8B 5E A0 8F AA 39 81 CD 83 54 42 33 11 4A 3D 85 D6 DF");

class EapCryptoTest : public krv::testing::EngineTest {};

TEST_F(EapCryptoTest, Rfc2759Section92) {
  uint8_t hash[16], hashHash[16], challenge[8], nt[24], auth[20];
  ASSERT_EQ(NtPasswordHash(u8("clientPass"), 10, hash), 0);
  EXPECT_EQ(Bytes(hash, hash + 16), hex("44 EB BA 8D 53 12 B8 D6 11 47 44 11 F5 69 89 AE"));
  ASSERT_EQ(HashNtPasswordHash(hash, hashHash), 0);
  EXPECT_EQ(Bytes(hashHash, hashHash + 16), hex("41 C0 0C 58 4B D2 D9 1C 40 17 A2 A1 2F A5 9F 3F"));
  ASSERT_EQ(ChallengeHash(kPeerChallenge.data(), kAuthChallenge.data(), u8("User"), 4, challenge), 0);
  EXPECT_EQ(Bytes(challenge, challenge + 8), hex("D0 2E 43 86 BC E9 12 26"));
  ASSERT_EQ(GenerateNTResponse(kAuthChallenge.data(), kPeerChallenge.data(), u8("User"), 4, u8("clientPass"), 10, nt),
            0);
  EXPECT_EQ(Bytes(nt, nt + 24), kNtResponse);
  ASSERT_EQ(GenerateAuthenticatorResponse(u8("clientPass"), 10, kPeerChallenge.data(), kAuthChallenge.data(),
                                          u8("User"), 4, nt, auth),
            0);
  const char* expected = "S=407A5589115FD0D6209F510FE9C04566932CDA56";
  EXPECT_EQ(mschapv2_verify_auth_response(auth, u8(expected), 42), 0);
}

TEST_F(EapCryptoTest, DeriveResponseDropsTheDomainAndVerifiesTheServer) {
  uint8_t nt[24], auth[20], master[16];
  ASSERT_EQ(mschapv2_derive_response(u8("CORP\\User"), 9, u8("clientPass"), 10, false, kAuthChallenge.data(),
                                     kPeerChallenge.data(), nt, auth, master),
            0);
  EXPECT_EQ(Bytes(nt, nt + 24), kNtResponse);
  EXPECT_EQ(Bytes(master, master + 16), hex("FD EC E3 71 7A 8C 83 8C B3 88 E5 27 AE 3C DD 31"));
  // The hash form gives the same.
  uint8_t hash[16], nt2[24], auth2[20], master2[16];
  NtPasswordHash(u8("clientPass"), 10, hash);
  ASSERT_EQ(mschapv2_derive_response(u8("User"), 4, hash, 16, true, kAuthChallenge.data(), kPeerChallenge.data(), nt2,
                                     auth2, master2),
            0);
  EXPECT_EQ(Bytes(nt2, nt2 + 24), kNtResponse);
  struct Case {
    const char* text;
    int result;
  };
  const Case cases[] = {
      {"S=407A5589115FD0D6209F510FE9C04566932CDA56", 0},
      {"S=407a5589115fd0d6209f510fe9c04566932cda56 M=ok", 0},
      {"S=407A5589115FD0D6209F510FE9C04566932CDA5", -1},   // 39 digits
      {"S=407A5589115FD0D6209F510FE9C04566932CDA5G", -1},  // 39 digits and another character
      {"T=407A5589115FD0D6209F510FE9C04566932CDA56", -1},
      {"S=407A5589115FD0D6209F510FE9C04566932CDA57", -1},
  };
  for (const Case& k : cases)
    EXPECT_EQ(mschapv2_verify_auth_response(auth, u8(k.text), std::strlen(k.text)), k.result) << k.text;
}

TEST_F(EapCryptoTest, Rfc3079Section35StartKeys) {
  const Bytes hashHash = hex("41 C0 0C 58 4B D2 D9 1C 40 17 A2 A1 2F A5 9F 3F");
  uint8_t master[16];
  ASSERT_EQ(GetMasterKey(hashHash.data(), kNtResponse.data(), master), 0);
  EXPECT_EQ(Bytes(master, master + 16), hex("FD EC E3 71 7A 8C 83 8C B3 88 E5 27 AE 3C DD 31"));
  // The published send key is the server's: the client's receive key.
  const Bytes serverSend = hex("8B 7C DC 14 9B 99 3A 1B A1 18 CB 15 3F 56 DC CB");
  uint8_t key[16];
  ASSERT_EQ(GetAsymmetricStartKey(master, key, 16, true, true), 0);
  EXPECT_EQ(Bytes(key, key + 16), serverSend);
  ASSERT_EQ(GetAsymmetricStartKey(master, key, 16, false, false), 0);
  EXPECT_EQ(Bytes(key, key + 16), serverSend);
  uint8_t clientSend[16], serverReceive[16];
  GetAsymmetricStartKey(master, clientSend, 16, true, false);
  GetAsymmetricStartKey(master, serverReceive, 16, false, true);
  EXPECT_EQ(Bytes(clientSend, clientSend + 16), Bytes(serverReceive, serverReceive + 16));
  EXPECT_NE(Bytes(clientSend, clientSend + 16), serverSend);
}

TEST_F(EapCryptoTest, PrimitivesAgainstPublishedAnswersAndOpenSslLegacy) {
  LegacyOpenSsl legacy;
  ASSERT_TRUE(legacy.ok()) << "OpenSSL's legacy provider is missing";
  // RFC 1320 A.5.
  struct Md4Case {
    const char* text;
    const char* digest;
  };
  for (const Md4Case& k : {Md4Case{"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
                           Md4Case{"abc", "a448017aaf21d8525fc10ae87aa6729d"},
                           Md4Case{"message digest", "d9130a8164549fe818874806e1c7014b"}}) {
    uint8_t out[16];
    const uint8_t* piece = u8(k.text);
    const size_t length = std::strlen(k.text);
    md4_vector(1, &piece, &length, out);
    EXPECT_EQ(Bytes(out, out + 16), hex(k.digest)) << k.text;
  }
  // RFC 2202 HMAC-SHA1, cases 1 and 2.
  uint8_t mac[20];
  const Bytes key1(20, 0x0b);
  hmac_sha1(key1.data(), key1.size(), u8("Hi There"), 8, mac);
  EXPECT_EQ(Bytes(mac, mac + 20), hex("b617318655057264e28bc0b6fb378c8ef146be00"));
  hmac_sha1(u8("Jefe"), 4, u8("what do ya want for nothing?"), 28, mac);
  EXPECT_EQ(Bytes(mac, mac + 20), hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"));
  // RC4: RFC 6229 keystream at offset 0 for a 40-bit and a 128-bit key, and
  // with a skip against OpenSSL.
  struct Rc4Case {
    Bytes key;
    Bytes stream;
  };
  for (const Rc4Case& k : {Rc4Case{hex("0102030405"), hex("b2396305f03dc027ccc3524a0a1118a8")},
                           Rc4Case{hex("0102030405060708090a0b0c0d0e0f10"), hex("9ac7cc9a609d1ef7b2932899cde41b97")}}) {
    Bytes data(16, 0);
    rc4_skip(k.key.data(), k.key.size(), 0, data.data(), data.size());
    EXPECT_EQ(data, k.stream);
    Bytes skipped(48, 0);
    rc4_skip(k.key.data(), k.key.size(), 16, skipped.data(), skipped.size());
    const Bytes stream = legacy.cipher("RC4", k.key, Bytes(64, 0));
    ASSERT_EQ(stream.size(), 64u);
    EXPECT_EQ(skipped, Bytes(stream.begin() + 16, stream.end()));
  }
  // DES through des_encrypt: the 7-byte key expanded with parity (RFC 2759
  // 9.3's "MyPw" key) gives what DES-ECB gives with the 8-byte key.
  const Bytes clear = hex("0123456789abcdef");
  uint8_t out[8];
  des_encrypt(clear.data(), hex("FC 15 6A F7 ED CD 6C").data(), out);
  EXPECT_EQ(Bytes(out, out + 8), legacy.cipher("DES-ECB", hex("FD 0B 5B 5E 7F 6E 34 D9"), clear));
  des_encrypt(clear.data(), hex("0E DD E3 33 7D 42 7F").data(), out);
  EXPECT_EQ(Bytes(out, out + 8), legacy.cipher("DES-ECB", hex("0E 6E 79 67 37 EA 08 FE"), clear));
}

int fixedRandom(uint8_t* buffer, size_t length) {
  for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(0xA0 + i % 7);
  return 0;
}
int failingRandom(uint8_t*, size_t) { return -1; }

TEST_F(EapCryptoTest, PasswordBlockLayoutLimitsAndWideCharacters) {
  ms_funcs_set_random_source(fixedRandom);
  uint8_t hash[16] = {};
  uint8_t block[516];
  ASSERT_EQ(EncryptPwBlockWithPasswordHash(u8("x"), 1, hash, block), 0);
  // Undo the RC4 to see the layout.
  rc4_skip(hash, 16, 0, block, 516);
  uint8_t expectedRandom[510];
  fixedRandom(expectedRandom, 510);
  EXPECT_EQ(0, std::memcmp(block, expectedRandom, 510));
  EXPECT_EQ(block[510], 'x');
  EXPECT_EQ(block[511], 0);
  EXPECT_EQ(Bytes(block + 512, block + 516), (Bytes{2, 0, 0, 0}));
  // 257 characters fail; 256 pass.
  const std::string long257(257, 'a');
  EXPECT_EQ(EncryptPwBlockWithPasswordHash(u8(long257.c_str()), 257, hash, block), -1);
  EXPECT_EQ(NtPasswordHash(u8(long257.c_str()), 257, hash), -1);
  EXPECT_EQ(NtPasswordHash(u8(long257.c_str()), 256, hash), 0);
  // A failing random source fails the block.
  ms_funcs_set_random_source(failingRandom);
  EXPECT_EQ(EncryptPwBlockWithPasswordHash(u8("x"), 1, hash, block), -1);
  ms_funcs_set_random_source(nullptr);
  // A 4-byte character hashes as its surrogate pair, as MD4 over UTF-16LE does.
  LegacyOpenSsl legacy;
  ASSERT_TRUE(legacy.ok());
  const char emoji[] = "a\xF0\x9F\x98\x80";  // 'a', U+1F600
  uint8_t nt[16];
  ASSERT_EQ(NtPasswordHash(u8(emoji), 5, nt), 0);
  EXPECT_EQ(Bytes(nt, nt + 16), legacy.md4({'a', 0, 0x3D, 0xD8, 0x00, 0xDE}));
  // Broken UTF-8 fails.
  for (const char* bad : {"\x80", "\xC3", "\xE2\x82", "\xC0\xAF", "\xF0\x9F\x98"})
    EXPECT_EQ(NtPasswordHash(u8(bad), std::strlen(bad), nt), -1) << bad;
}

TEST_F(EapCryptoTest, SupportRoutines) {
  char small[4];
  EXPECT_EQ(os_strlcpy(small, "0123456789", sizeof small), 10u);
  EXPECT_STREQ(small, "012");
  uint8_t two[2] = {0, 0};
  EXPECT_EQ(hexstr2bin("a1zz", two, 2), -1);
  EXPECT_EQ(two[0], 0xA1);
  const uint8_t name[] = "CORP\\";
  size_t length = 5;
  const uint8_t* rest = skip_domain_prefix(name, &length);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(rest, name + 5);
  const uint8_t plain[] = "jane";
  length = 4;
  EXPECT_EQ(skip_domain_prefix(plain, &length), plain);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(os_memcmp_const("abc", "abd", 3) != 0, true);
  EXPECT_EQ(os_memcmp_const("abc", "abc", 3), 0);
  EXPECT_EQ(hex2byte("0G"), -1);
  EXPECT_EQ(hex2byte("fF"), 0xFF);
}

}  // namespace eap_crypto_test
