#include "auth/supplicant/eap_crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>

#include "auth/supplicant/eap_support.h"
#include "auth/supplicant/supplicant_os.h"
#include "crypto/des.h"

namespace {

bool gProvidersLoaded = false;
int (*gPwBlockRandom)(uint8_t*, size_t) = nullptr;

// RFC 2759 and RFC 3079 constants.
const uint8_t kMagic1[39] = {0x4D, 0x61, 0x67, 0x69, 0x63, 0x20, 0x73, 0x65, 0x72, 0x76, 0x65, 0x72, 0x20,
                             0x74, 0x6F, 0x20, 0x63, 0x6C, 0x69, 0x65, 0x6E, 0x74, 0x20, 0x73, 0x69, 0x67,
                             0x6E, 0x69, 0x6E, 0x67, 0x20, 0x63, 0x6F, 0x6E, 0x73, 0x74, 0x61, 0x6E, 0x74};
const uint8_t kMagic2[41] = {0x50, 0x61, 0x64, 0x20, 0x74, 0x6F, 0x20, 0x6D, 0x61, 0x6B, 0x65, 0x20, 0x69, 0x74,
                             0x20, 0x64, 0x6F, 0x20, 0x6D, 0x6F, 0x72, 0x65, 0x20, 0x74, 0x68, 0x61, 0x6E, 0x20,
                             0x6F, 0x6E, 0x65, 0x20, 0x69, 0x74, 0x65, 0x72, 0x61, 0x74, 0x69, 0x6F, 0x6E};
const char kMasterKeyText[] = "This is the MPPE Master Key";                      // 27
const char kSendKeyText[] = "On the client side, this is the send key; on the server side, it is the receive key.";
const char kReceiveKeyText[] = "On the client side, this is the receive key; on the server side, it is the send key.";
static_assert(sizeof kMasterKeyText - 1 == 27 && sizeof kSendKeyText - 1 == 84 && sizeof kReceiveKeyText - 1 == 84);

void logOpenSsl(const char* what) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  eap_debug_print(kMsgError, "OpenSSL: %s failed: %s", what, text);
}

int digestVector(const EVP_MD* md, size_t count, const uint8_t* const* pieces, const size_t* lengths, uint8_t* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return -1;
  int result = 0;
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    logOpenSsl("EVP_DigestInit_ex");
    result = -1;
  }
  for (size_t i = 0; result == 0 && i < count; ++i) {
    if (EVP_DigestUpdate(ctx, pieces[i], lengths[i]) != 1) {
      logOpenSsl("EVP_DigestUpdate");
      result = -1;
    }
  }
  unsigned int n = 0;
  if (result == 0 && EVP_DigestFinal_ex(ctx, out, &n) != 1) {
    logOpenSsl("EVP_DigestFinal");
    result = -1;
  }
  EVP_MD_CTX_free(ctx);
  return result;
}

}  // namespace

int crypto_load_providers() {
  if (gProvidersLoaded) return 0;
  if (!OSSL_PROVIDER_available(nullptr, "default") && !OSSL_PROVIDER_load(nullptr, "default")) return -1;
  gProvidersLoaded = true;
  return 0;
}

int sha1_vector(size_t count, const uint8_t* const* pieces, const size_t* lengths, uint8_t out[20]) {
  return digestVector(EVP_sha1(), count, pieces, lengths, out);
}

int hmac_sha1_vector(const uint8_t* key, size_t keyLength, size_t count, const uint8_t* const* pieces,
                     const size_t* lengths, uint8_t out[20]) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return -1;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  int result = -1;
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  if (ctx && EVP_MAC_init(ctx, key, keyLength, params) == 1) {
    result = 0;
    for (size_t i = 0; result == 0 && i < count; ++i)
      if (EVP_MAC_update(ctx, pieces[i], lengths[i]) != 1) result = -1;
    size_t n = 0;
    if (result == 0 && EVP_MAC_final(ctx, out, &n, 20) != 1) result = -1;
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return result;
}

int hmac_sha1(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t length, uint8_t out[20]) {
  return hmac_sha1_vector(key, keyLength, 1, &data, &length, out);
}

int crypto_get_random(uint8_t* buffer, size_t length) {
  if (length == 0) return 0;
  return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? 0 : -1;
}

int des_encrypt(const uint8_t clear[8], const uint8_t key[7], uint8_t out[8]) {
  // The engine's DES takes the 56 key bits as they are; its result is DES
  // with the parity-expanded 8-byte key.
  std::memcpy(out, clear, 8);
  DesContext* ctx = desCreate(0);
  if (ctx) {
    desSetKey(ctx, key);
    desEncryptBlock(ctx, out);
    desDestroy(ctx);
  }
  return 0;
}

int rc4_skip(const uint8_t* key, size_t keyLength, size_t skip, uint8_t* data, size_t length) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  for (size_t i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % keyLength]) & 0xFF;
    const uint8_t t = s[i];
    s[i] = s[j];
    s[j] = t;
  }
  size_t i = 0, j = 0;
  auto next = [&]() {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    const uint8_t t = s[i];
    s[i] = s[j];
    s[j] = t;
    return s[(s[i] + s[j]) & 0xFF];
  };
  for (size_t k = 0; k < skip; ++k) next();
  for (size_t k = 0; k < length; ++k) data[k] ^= next();
  forced_memzero(s, sizeof s);
  return 0;
}

int utf8_to_ucs2(const uint8_t* utf8, size_t length, uint8_t* out, size_t* outBytes) {
  size_t units = 0;
  auto put = [&](uint32_t unit) {
    if (units >= 256) return false;
    out[units * 2] = static_cast<uint8_t>(unit);
    out[units * 2 + 1] = static_cast<uint8_t>(unit >> 8);
    ++units;
    return true;
  };
  for (size_t i = 0; i < length;) {
    const uint8_t b0 = utf8[i];
    uint32_t cp;
    size_t n;
    if (b0 < 0x80) {
      cp = b0;
      n = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      n = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      n = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07;
      n = 4;
    } else {
      return -1;  // a stray continuation byte or an invalid lead
    }
    if (i + n > length) return -1;
    for (size_t k = 1; k < n; ++k) {
      if ((utf8[i + k] & 0xC0) != 0x80) return -1;
      cp = cp << 6 | (utf8[i + k] & 0x3F);
    }
    const uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      if (!put(0xD800 | (cp >> 10)) || !put(0xDC00 | (cp & 0x3FF))) return -1;
    } else if (!put(cp)) {
      return -1;
    }
    i += n;
  }
  *outBytes = units * 2;
  return 0;
}

int NtPasswordHash(const uint8_t* password, size_t length, uint8_t hash[16]) {
  uint8_t ucs2[512];
  size_t bytes = 0;
  if (utf8_to_ucs2(password, length, ucs2, &bytes) != 0) {
    forced_memzero(ucs2, sizeof ucs2);
    return -1;
  }
  const uint8_t* piece = ucs2;
  md4_vector(1, &piece, &bytes, hash);
  forced_memzero(ucs2, sizeof ucs2);
  return 0;
}

int HashNtPasswordHash(const uint8_t hash[16], uint8_t out[16]) {
  const size_t length = 16;
  return md4_vector(1, &hash, &length, out);
}

int ChallengeHash(const uint8_t peerChallenge[16], const uint8_t authChallenge[16], const uint8_t* userName,
                  size_t userNameLength, uint8_t out[8]) {
  const uint8_t* pieces[3] = {peerChallenge, authChallenge, userName};
  const size_t lengths[3] = {16, 16, userNameLength};
  uint8_t digest[20];
  if (sha1_vector(3, pieces, lengths, digest) != 0) return -1;
  std::memcpy(out, digest, 8);
  return 0;
}

int ChallengeResponse(const uint8_t challenge[8], const uint8_t hash[16], uint8_t out[24]) {
  des_encrypt(challenge, hash, out);
  des_encrypt(challenge, hash + 7, out + 8);
  const uint8_t last[7] = {hash[14], hash[15], 0, 0, 0, 0, 0};
  des_encrypt(challenge, last, out + 16);
  return 0;
}

int generate_nt_response_pwhash(const uint8_t authChallenge[16], const uint8_t peerChallenge[16],
                                const uint8_t* userName, size_t userNameLength, const uint8_t hash[16],
                                uint8_t out[24]) {
  uint8_t challenge[8];
  if (ChallengeHash(peerChallenge, authChallenge, userName, userNameLength, challenge) != 0) return -1;
  return ChallengeResponse(challenge, hash, out);
}

int GenerateNTResponse(const uint8_t authChallenge[16], const uint8_t peerChallenge[16], const uint8_t* userName,
                       size_t userNameLength, const uint8_t* password, size_t passwordLength, uint8_t out[24]) {
  uint8_t hash[16];
  int result = NtPasswordHash(password, passwordLength, hash);
  if (result == 0) result = generate_nt_response_pwhash(authChallenge, peerChallenge, userName, userNameLength, hash, out);
  forced_memzero(hash, sizeof hash);
  return result;
}

int generate_authenticator_response_pwhash(const uint8_t hash[16], const uint8_t peerChallenge[16],
                                           const uint8_t authChallenge[16], const uint8_t* userName,
                                           size_t userNameLength, const uint8_t ntResponse[24], uint8_t out[20]) {
  uint8_t hashHash[16];
  uint8_t digest[20];
  uint8_t challenge[8];
  int result = HashNtPasswordHash(hash, hashHash);
  if (result == 0) {
    const uint8_t* pieces[3] = {hashHash, ntResponse, kMagic1};
    const size_t lengths[3] = {16, 24, sizeof kMagic1};
    result = sha1_vector(3, pieces, lengths, digest);
  }
  if (result == 0) result = ChallengeHash(peerChallenge, authChallenge, userName, userNameLength, challenge);
  if (result == 0) {
    const uint8_t* pieces[3] = {digest, challenge, kMagic2};
    const size_t lengths[3] = {20, 8, sizeof kMagic2};
    result = sha1_vector(3, pieces, lengths, out);
  }
  forced_memzero(hashHash, sizeof hashHash);
  return result;
}

int GenerateAuthenticatorResponse(const uint8_t* password, size_t passwordLength, const uint8_t peerChallenge[16],
                                  const uint8_t authChallenge[16], const uint8_t* userName, size_t userNameLength,
                                  const uint8_t ntResponse[24], uint8_t out[20]) {
  uint8_t hash[16];
  int result = NtPasswordHash(password, passwordLength, hash);
  if (result == 0)
    result = generate_authenticator_response_pwhash(hash, peerChallenge, authChallenge, userName, userNameLength,
                                                    ntResponse, out);
  forced_memzero(hash, sizeof hash);
  return result;
}

int GetMasterKey(const uint8_t hashHash[16], const uint8_t ntResponse[24], uint8_t out[16]) {
  const uint8_t* pieces[3] = {hashHash, ntResponse, reinterpret_cast<const uint8_t*>(kMasterKeyText)};
  const size_t lengths[3] = {16, 24, 27};
  uint8_t digest[20];
  if (sha1_vector(3, pieces, lengths, digest) != 0) return -1;
  std::memcpy(out, digest, 16);
  forced_memzero(digest, sizeof digest);
  return 0;
}

int GetAsymmetricStartKey(const uint8_t masterKey[16], uint8_t* out, size_t length, bool send, bool server) {
  uint8_t pad1[40];
  uint8_t pad2[40];
  std::memset(pad1, 0, sizeof pad1);
  std::memset(pad2, 0xF2, sizeof pad2);
  const char* text = send == server ? kReceiveKeyText : kSendKeyText;
  const uint8_t* pieces[4] = {masterKey, pad1, reinterpret_cast<const uint8_t*>(text), pad2};
  const size_t lengths[4] = {16, 40, 84, 40};
  uint8_t digest[20];
  if (sha1_vector(4, pieces, lengths, digest) != 0) return -1;
  std::memcpy(out, digest, length < 20 ? length : 20);
  forced_memzero(digest, sizeof digest);
  return 0;
}

int EncryptPwBlockWithPasswordHash(const uint8_t* password, size_t length, const uint8_t hash[16],
                                   uint8_t out[516]) {
  std::memset(out, 0, 516);
  size_t bytes = 0;
  if (utf8_to_ucs2(password, length, out, &bytes) != 0) {
    forced_memzero(out, 516);
    return -1;
  }
  std::memmove(out + 512 - bytes, out, bytes);
  const int got = gPwBlockRandom ? gPwBlockRandom(out, 512 - bytes) : os_get_random(out, 512 - bytes);
  if (got != 0) {
    forced_memzero(out, 516);
    return -1;
  }
  out[512] = static_cast<uint8_t>(bytes);
  out[513] = static_cast<uint8_t>(bytes >> 8);
  rc4_skip(hash, 16, 0, out, 516);
  return 0;
}

int NewPasswordEncryptedWithOldNtPasswordHash(const uint8_t* newPassword, size_t newLength, const uint8_t* oldPassword,
                                              size_t oldLength, uint8_t out[516]) {
  uint8_t hash[16];
  int result = NtPasswordHash(oldPassword, oldLength, hash);
  if (result == 0) result = EncryptPwBlockWithPasswordHash(newPassword, newLength, hash, out);
  forced_memzero(hash, sizeof hash);
  return result;
}

int NtPasswordHashEncryptedWithBlock(const uint8_t hash[16], const uint8_t block[14], uint8_t out[16]) {
  des_encrypt(hash, block, out);
  des_encrypt(hash + 8, block + 7, out + 8);
  return 0;
}

int OldNtPasswordHashEncryptedWithNewNtPasswordHash(const uint8_t* newPassword, size_t newLength,
                                                    const uint8_t* oldPassword, size_t oldLength, uint8_t out[16]) {
  uint8_t oldHash[16];
  uint8_t newHash[16];
  int result = NtPasswordHash(oldPassword, oldLength, oldHash);
  if (result == 0) result = NtPasswordHash(newPassword, newLength, newHash);
  if (result == 0) result = NtPasswordHashEncryptedWithBlock(oldHash, newHash, out);
  forced_memzero(oldHash, sizeof oldHash);
  forced_memzero(newHash, sizeof newHash);
  return result;
}

int mschapv2_derive_response(const uint8_t* identity, size_t identityLength, const uint8_t* password,
                             size_t passwordLength, bool passwordIsHash, const uint8_t authChallenge[16],
                             const uint8_t peerChallenge[16], uint8_t ntResponse[24], uint8_t authResponse[20],
                             uint8_t masterKey[16]) {
  wpa_hexdump_text(kMsgDebug, "MSCHAPV2: Identity", identity, identityLength);
  size_t userLength = identityLength;
  const uint8_t* user = skip_domain_prefix(identity, &userLength);
  wpa_hexdump_text(kMsgDebug, "MSCHAPV2: Username", user, userLength);
  wpa_hexdump(kMsgDebug, "MSCHAPV2: auth_challenge", authChallenge, 16);
  wpa_hexdump(kMsgDebug, "MSCHAPV2: peer_challenge", peerChallenge, 16);
  uint8_t hash[16];
  if (passwordIsHash) {
    if (passwordLength != 16) return -1;
    wpa_hexdump_secret(kMsgExcessive, "MSCHAPV2: password hash", password, 16);
    std::memcpy(hash, password, 16);
  } else {
    wpa_hexdump_text_secret(kMsgExcessive, "MSCHAPV2: password", password, passwordLength);
    if (NtPasswordHash(password, passwordLength, hash) != 0) return -1;
  }
  int result = generate_nt_response_pwhash(authChallenge, peerChallenge, user, userLength, hash, ntResponse);
  if (result == 0)
    result = generate_authenticator_response_pwhash(hash, peerChallenge, authChallenge, user, userLength, ntResponse,
                                                    authResponse);
  uint8_t hashHash[16];
  if (result == 0) result = HashNtPasswordHash(hash, hashHash);
  if (result == 0) result = GetMasterKey(hashHash, ntResponse, masterKey);
  wpa_hexdump(kMsgDebug, "MSCHAPV2: NT Response", ntResponse, 24);
  wpa_hexdump(kMsgDebug, "MSCHAPV2: Auth Response", authResponse, 20);
  wpa_hexdump_secret(kMsgDebug, "MSCHAPV2: Master Key", masterKey, 16);
  forced_memzero(hash, sizeof hash);
  forced_memzero(hashHash, sizeof hashHash);
  return result;
}

int mschapv2_verify_auth_response(const uint8_t expected[20], const uint8_t* text, size_t length) {
  if (length < 42 || text[0] != 'S' || text[1] != '=') return -1;
  uint8_t received[20];
  if (hexstr2bin(reinterpret_cast<const char*>(text + 2), received, 20) != 0) return -1;
  return os_memcmp_const(received, expected, 20) == 0 ? 0 : -1;
}

void ms_funcs_set_random_source(int (*source)(uint8_t* buffer, size_t length)) { gPwBlockRandom = source; }
