#include "testing/gateway/auth/gateway_ntlm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>

#include "crypto/session_labels.h"

namespace {

// MD4 and RC4 live in OpenSSL's legacy provider: one library context with
// both providers for the gateway's NTLM side.
OSSL_LIB_CTX* gwNtlmLibrary() {
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c) {
      OSSL_PROVIDER_load(c, "default");
      OSSL_PROVIDER_load(c, "legacy");
    }
    ERR_clear_error();
    return c;
  }();
  return context;
}

bool gwDigest(const char* name, const std::vector<uint8_t>& data, uint8_t out[16]) {
  EVP_MD* md = EVP_MD_fetch(gwNtlmLibrary(), name, nullptr);
  unsigned int length = 0;
  const bool ok = md && EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) == 1 && length == 16;
  EVP_MD_free(md);
  return ok;
}

bool gwHmacMd5(const uint8_t key[16], const std::vector<uint8_t>& data, uint8_t out[16]) {
  EVP_MAC* mac = EVP_MAC_fetch(gwNtlmLibrary(), "HMAC", nullptr);
  EVP_MAC_CTX* context = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "MD5";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  size_t length = 0;
  const bool ok = context && EVP_MAC_init(context, key, 16, params) == 1 &&
                  EVP_MAC_update(context, data.data(), data.size()) == 1 &&
                  EVP_MAC_final(context, out, &length, 16) == 1 && length == 16;
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
  return ok;
}

bool gwRc4(const uint8_t key[16], const uint8_t* in, uint8_t* out, int length) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(gwNtlmLibrary(), "RC4", nullptr);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  const bool ok = cipher && context && EVP_EncryptInit_ex2(context, cipher, key, nullptr, nullptr) == 1 &&
                  EVP_EncryptUpdate(context, out, &written, in, length) == 1 && written == length;
  EVP_CIPHER_CTX_free(context);
  EVP_CIPHER_free(cipher);
  return ok;
}

std::vector<uint8_t> gwUtf16(const std::u16string& text) {
  std::vector<uint8_t> out;
  for (char16_t unit : text) {
    out.push_back(static_cast<uint8_t>(unit));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return out;
}

// Upper case for the NTOWFv2 user name: ASCII and U+00E0..U+00FE.
std::u16string gwUpper(std::u16string text) {
  for (char16_t& unit : text) {
    if ((unit >= u'a' && unit <= u'z') || (unit >= 0x00E0 && unit <= 0x00FE)) unit -= 0x20;
  }
  return text;
}

void gwLe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void gwLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t gwRead16(const std::vector<uint8_t>& m, size_t at) { return m[at] | (m[at + 1] << 8); }
uint32_t gwRead32(const std::vector<uint8_t>& m, size_t at) {
  return m[at] | (m[at + 1] << 8) | (m[at + 2] << 16) | (static_cast<uint32_t>(m[at + 3]) << 24);
}

void gwPair(std::vector<uint8_t>& info, uint16_t id, const std::vector<uint8_t>& value) {
  gwLe16(info, id);
  gwLe16(info, static_cast<uint16_t>(value.size()));
  info.insert(info.end(), value.begin(), value.end());
}

// A {length, maximum, offset} field of the AUTHENTICATE; false when out of range.
bool gwField(const std::vector<uint8_t>& m, size_t at, std::vector<uint8_t>& value) {
  const uint32_t length = gwRead16(m, at);
  const uint32_t offset = gwRead32(m, at + 4);
  if (static_cast<uint64_t>(offset) + length > m.size()) return false;
  value.assign(m.begin() + offset, m.begin() + offset + length);
  return true;
}

std::u16string gwText(const std::vector<uint8_t>& bytes) {
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return text;
}

bool gwKey(const uint8_t* base, size_t baseLength, const char* magic, uint8_t out[16]) {
  std::vector<uint8_t> data(base, base + baseLength);
  data.insert(data.end(), magic, magic + std::strlen(magic) + 1);
  return gwDigest("MD5", data, out);
}

}  // namespace

std::vector<uint8_t> gwNtlmChallenge(const uint8_t serverChallenge[8], uint32_t flags,
                                     const GatewayNtlmServerNames& names) {
  std::vector<uint8_t> info;
  gwPair(info, 2, gwUtf16(names.netbiosDomain));
  gwPair(info, 1, gwUtf16(names.netbiosComputer));
  gwPair(info, 4, gwUtf16(names.dnsDomain));
  if (names.time) {
    std::vector<uint8_t> stamp;
    gwLe32(stamp, static_cast<uint32_t>(names.time));
    gwLe32(stamp, static_cast<uint32_t>(names.time >> 32));
    gwPair(info, 7, stamp);
  }
  gwPair(info, 0, {});
  const std::vector<uint8_t> target = gwUtf16(names.netbiosDomain);
  std::vector<uint8_t> m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  gwLe32(m, 2);
  gwLe16(m, static_cast<uint16_t>(target.size()));
  gwLe16(m, static_cast<uint16_t>(target.size()));
  gwLe32(m, 56);
  gwLe32(m, flags);
  m.insert(m.end(), serverChallenge, serverChallenge + 8);
  m.resize(40, 0);  // reserved
  gwLe16(m, static_cast<uint16_t>(info.size()));
  gwLe16(m, static_cast<uint16_t>(info.size()));
  gwLe32(m, static_cast<uint32_t>(56 + target.size()));
  m.resize(56, 0);  // version left zero
  m.insert(m.end(), target.begin(), target.end());
  m.insert(m.end(), info.begin(), info.end());
  return m;
}

bool gwNtlmVerifyAuthenticate(const std::vector<uint8_t>& m, const uint8_t serverChallenge[8],
                              const GatewayNtlmAccount& account, GatewayNtlmSession& session) {
  session = GatewayNtlmSession{};
  if (m.size() < 64 || std::memcmp(m.data(), "NTLMSSP\0", 8) != 0 || gwRead32(m, 8) != 3) return false;
  std::vector<uint8_t> nt, domain, user, key;
  if (!gwField(m, 20, nt) || !gwField(m, 28, domain) || !gwField(m, 36, user) || !gwField(m, 52, key)) return false;
  if (nt.size() < 16 + 28) return false;
  session.flags = gwRead32(m, 60);
  session.user = gwText(user);
  session.domain = gwText(domain);
  if (gwUpper(session.user) != gwUpper(account.user)) return false;

  uint8_t ntHash[16], responseKey[16], proof[16], baseKey[16];
  if (!gwDigest("MD4", gwUtf16(account.password), ntHash)) return false;
  std::vector<uint8_t> who = gwUtf16(gwUpper(account.user) + session.domain);
  if (!gwHmacMd5(ntHash, who, responseKey)) return false;
  std::vector<uint8_t> proofInput(serverChallenge, serverChallenge + 8);
  proofInput.insert(proofInput.end(), nt.begin() + 16, nt.end());
  if (!gwHmacMd5(responseKey, proofInput, proof)) return false;
  if (CRYPTO_memcmp(proof, nt.data(), 16) != 0) return false;
  if (!gwHmacMd5(responseKey, std::vector<uint8_t>(nt.begin(), nt.begin() + 16), baseKey)) return false;

  if (session.flags & 0x40000000) {  // KEY_EXCH: the client's random key under the base key
    if (key.size() != 16 || !gwRc4(baseKey, key.data(), session.exportedSessionKey, 16)) return false;
  } else {
    std::memcpy(session.exportedSessionKey, baseKey, 16);
  }
  const size_t sealLength = (session.flags & 0x20000000) ? 16 : (session.flags & 0x80000000) ? 7 : 5;
  const uint8_t* exported = session.exportedSessionKey;
  return gwKey(exported, 16, "session key to client-to-server signing key magic constant", session.clientSigningKey) &&
         gwKey(exported, 16, "session key to server-to-client signing key magic constant", session.serverSigningKey) &&
         gwKey(exported, sealLength, "session key to client-to-server sealing key magic constant",
               session.clientSealingKey) &&
         gwKey(exported, sealLength, "session key to server-to-client sealing key magic constant",
               session.serverSealingKey);
}

bool gwNtlmAuthenticateNames(const std::vector<uint8_t>& m, std::u16string* domain, std::u16string* user) {
  if (m.size() < 64 || std::memcmp(m.data(), "NTLMSSP\0", 8) != 0 || gwRead32(m, 8) != 3) return false;
  std::vector<uint8_t> domainBytes, userBytes;
  if (!gwField(m, 28, domainBytes) || !gwField(m, 36, userBytes)) return false;
  *domain = gwText(domainBytes);
  *user = gwText(userBytes);
  return true;
}

bool gwNtlmCompoundMaterial(const GatewayNtlmSession& session, uint8_t signature[16]) {
  std::vector<uint8_t> data(4, 0);  // sequence number 0
  const char* text = krv::session_labels::kNtlmCompoundSignedText;
  data.insert(data.end(), text, text + krv::session_labels::kNtlmCompoundSignedTextLength);
  uint8_t mac[16];
  if (!gwHmacMd5(session.serverSigningKey, data, mac)) return false;
  uint8_t sealed[8];
  if (!gwRc4(session.serverSealingKey, mac, sealed, 8)) return false;
  std::memset(signature, 0, 16);
  signature[0] = 1;
  std::memcpy(signature + 4, sealed, 8);
  return true;
}

namespace {

// DES-ECB of one block with a 7-byte key spread over eight bytes (the low
// bit of each byte left for parity).
bool gwDesBlock(const uint8_t key7[7], const uint8_t in[8], uint8_t out[8]) {
  uint8_t key[8];
  key[0] = key7[0] & 0xFE;
  key[1] = static_cast<uint8_t>((key7[0] << 7) | (key7[1] >> 1));
  key[2] = static_cast<uint8_t>((key7[1] << 6) | (key7[2] >> 2));
  key[3] = static_cast<uint8_t>((key7[2] << 5) | (key7[3] >> 3));
  key[4] = static_cast<uint8_t>((key7[3] << 4) | (key7[4] >> 4));
  key[5] = static_cast<uint8_t>((key7[4] << 3) | (key7[5] >> 5));
  key[6] = static_cast<uint8_t>((key7[5] << 2) | (key7[6] >> 6));
  key[7] = static_cast<uint8_t>(key7[6] << 1);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(gwNtlmLibrary(), "DES-ECB", nullptr);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  const bool ok = cipher && context && EVP_EncryptInit_ex2(context, cipher, key, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                  EVP_EncryptUpdate(context, out, &written, in, 8) == 1 && written == 8;
  EVP_CIPHER_CTX_free(context);
  EVP_CIPHER_free(cipher);
  return ok;
}

}  // namespace

std::optional<std::u16string> gwNtlmCheckPasswordChange(const std::u16string& oldPassword,
                                                        const uint8_t newUnderOldNt[516],
                                                        const uint8_t oldNtUnderNewNt[16]) {
  uint8_t oldHash[16];
  if (!gwDigest("MD4", gwUtf16(oldPassword), oldHash)) return std::nullopt;
  uint8_t plain[516];
  if (!gwRc4(oldHash, newUnderOldNt, plain, 516)) return std::nullopt;
  const uint32_t length = plain[512] | (plain[513] << 8) | (plain[514] << 16) | (static_cast<uint32_t>(plain[515]) << 24);
  if (length > 512 || length % 2 != 0) return std::nullopt;
  const std::u16string newPassword = gwText(std::vector<uint8_t>(plain + 512 - length, plain + 512));
  uint8_t newHash[16], expected[16];
  if (!gwDigest("MD4", gwUtf16(newPassword), newHash)) return std::nullopt;
  if (!gwDesBlock(newHash, oldHash, expected) || !gwDesBlock(newHash + 7, oldHash + 8, expected + 8))
    return std::nullopt;
  if (CRYPTO_memcmp(expected, oldNtUnderNewNt, 16) != 0) return std::nullopt;
  return newPassword;
}

namespace {

EVP_CIPHER_CTX* gwRc4Stream(const uint8_t key[16]) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(gwNtlmLibrary(), "RC4", nullptr);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (!cipher || !context || EVP_EncryptInit_ex2(context, cipher, key, nullptr, nullptr) != 1) {
    EVP_CIPHER_CTX_free(context);
    context = nullptr;
  }
  EVP_CIPHER_free(cipher);
  return context;
}

}  // namespace

GatewayNtlmSigner::GatewayNtlmSigner(const GatewayNtlmSession& session)
    : session_(session),
      serverSealing_(gwRc4Stream(session.serverSealingKey)),
      clientSealing_(gwRc4Stream(session.clientSealingKey)) {}

GatewayNtlmSigner::~GatewayNtlmSigner() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(serverSealing_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(clientSealing_));
  OPENSSL_cleanse(session_.exportedSessionKey, sizeof session_.exportedSessionKey);
  OPENSSL_cleanse(session_.clientSigningKey, sizeof session_.clientSigningKey);
  OPENSSL_cleanse(session_.serverSigningKey, sizeof session_.serverSigningKey);
  OPENSSL_cleanse(session_.clientSealingKey, sizeof session_.clientSealingKey);
  OPENSSL_cleanse(session_.serverSealingKey, sizeof session_.serverSealingKey);
}

bool GatewayNtlmSigner::make(const uint8_t key[16], void* sealing, uint32_t sequence, const uint8_t* data,
                             size_t length, uint8_t record[16]) {
  if (!sealing) return false;
  std::vector<uint8_t> signedData;
  gwLe32(signedData, sequence);
  signedData.insert(signedData.end(), data, data + length);
  uint8_t mac[16];
  int written = 0;
  const bool ok = gwHmacMd5(key, signedData, mac) &&
                  EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(sealing), mac, &written, mac, 8) == 1 && written == 8;
  if (ok) {
    std::vector<uint8_t> out;
    gwLe32(out, 1);
    out.insert(out.end(), mac, mac + 8);
    gwLe32(out, sequence);
    std::memcpy(record, out.data(), 16);
  }
  OPENSSL_cleanse(mac, sizeof mac);
  return ok;
}

bool GatewayNtlmSigner::sign(const uint8_t* data, size_t length, uint8_t record[16]) {
  if (!make(session_.serverSigningKey, serverSealing_, serverSequence_, data, length, record)) return false;
  ++serverSequence_;
  return true;
}

bool GatewayNtlmSigner::verifyClient(const uint8_t* data, size_t length, const uint8_t record[16]) {
  uint8_t expected[16];
  if (!make(session_.clientSigningKey, clientSealing_, clientSequence_, data, length, expected)) return false;
  const bool same = CRYPTO_memcmp(expected, record, 16) == 0;
  if (same) ++clientSequence_;
  return same;
}

uint32_t gwNtlmChangeAccountPassword(GatewayNtlmAccount& account, const std::vector<uint8_t>& a) {
  constexpr uint32_t kChanged = 7, kRestricted = 8, kWrongPassword = 9;
  if (a.size() < 12) return kWrongPassword;
  const uint32_t userBytes = gwRead16(a, 0), domainBytes = gwRead16(a, 2);
  if (gwRead16(a, 4) != 516 || gwRead16(a, 6) != 16 || gwRead16(a, 8) != 516 || gwRead16(a, 10) != 16)
    return kWrongPassword;
  if (userBytes < 2 || userBytes % 2 || domainBytes % 2 || 12ull + userBytes + domainBytes + 1064 > a.size())
    return kWrongPassword;
  std::u16string user = gwText(std::vector<uint8_t>(a.begin() + 12, a.begin() + 12 + userBytes - 2));
  if (gwUpper(user) != gwUpper(account.user)) return kWrongPassword;
  const uint8_t* blocks = a.data() + 12 + userBytes + domainBytes;
  const std::optional<std::u16string> changed = gwNtlmCheckPasswordChange(account.password, blocks, blocks + 516);
  if (!changed) return kWrongPassword;
  if (changed->empty() || *changed == account.password) return kRestricted;
  account.password = *changed;
  return kChanged;
}
