#include "auth/engine/ntlm_core.h"

#include <cstring>

#include "crypto/des.h"
#include "crypto/legacy_digest.h"
#include "crypto/wiped_buffer.h"

namespace {

constexpr uint32_t kNtlmChallengeMinimum = 56;
constexpr uint32_t kNtlmAuthenticateHeader = 64;
constexpr uint32_t kNtlmBlobFixed = 28;  // response from byte 16 up to the target info

// The MS-NLMP key-derivation constants, each with its terminating zero byte.
constexpr char kClientSigningMagic[] = "session key to client-to-server signing key magic constant";
constexpr char kServerSigningMagic[] = "session key to server-to-client signing key magic constant";
constexpr char kClientSealingMagic[] = "session key to client-to-server sealing key magic constant";
constexpr char kServerSealingMagic[] = "session key to server-to-client sealing key magic constant";

uint16_t ntlmGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t ntlmGet32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void ntlmPut16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void ntlmPut32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void ntlmPut64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::u16string ntlmReadUtf16(const uint8_t* p, uint32_t bytes) {
  std::u16string text(bytes / 2, u'\0');
  for (uint32_t i = 0; i < bytes / 2; ++i) text[i] = static_cast<char16_t>(ntlmGet16(p + 2 * i));
  return text;
}

// Appends UTF-16LE bytes of `text` at `p`.
void ntlmWriteUtf16(uint8_t* p, const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) ntlmPut16(p + 2 * i, static_cast<uint16_t>(text[i]));
}

std::vector<uint8_t> ntlmUtf16Bytes(const std::u16string& text) {
  std::vector<uint8_t> bytes(text.size() * 2);
  ntlmWriteUtf16(bytes.data(), text);
  return bytes;
}

void ntlmMd5Of(const uint8_t* a, uint32_t aLength, const char* magic, uint8_t digest[16]) {
  Md5Context context;
  md5Init(&context);
  md5Update(&context, a, aLength);
  md5Update(&context, magic, std::strlen(magic) + 1);
  md5Final(digest, &context);
  Crypto::wipeBytes(&context, sizeof context);
}

}  // namespace

Status ntlmParseChallenge(const uint8_t* data, uint32_t length, NtlmChallenge& out) {
  out = NtlmChallenge{};
  if (!data || length < kNtlmChallengeMinimum || std::memcmp(data, "NTLMSSP", 8) != 0 || ntlmGet32(data + 8) != 2)
    return kStatusFail;
  NtlmChallenge parsed;
  parsed.flags = ntlmGet32(data + 20);
  std::memcpy(parsed.serverChallenge, data + 24, 8);
  const uint32_t infoLength = ntlmGet16(data + 40);
  const uint32_t infoOffset = ntlmGet32(data + 44);
  // The range must lie wholly inside the part (64-bit sum: no wrap).
  if (infoOffset >= length || static_cast<uint64_t>(infoOffset) + infoLength > length) return kStatusFail;
  const uint8_t* info = data + infoOffset;
  uint32_t at = 0;
  while (at < infoLength) {
    if (infoLength - at < 4) return kStatusFail;
    const uint16_t id = ntlmGet16(info + at);
    const uint32_t valueLength = ntlmGet16(info + at + 2);
    if (infoLength - at - 4 < valueLength) return kStatusFail;
    const uint8_t* value = info + at + 4;
    if (id == 1 || id == 2 || id == 4) {
      if (valueLength % 2 != 0) return kStatusFail;
      std::u16string text = ntlmReadUtf16(value, valueLength);
      if (id == 1) {
        parsed.computerName = std::move(text);
        parsed.hasComputerName = true;
      } else if (id == 2) {
        parsed.domainName = std::move(text);
        parsed.hasDomainName = true;
      } else {
        parsed.dnsDomainName = std::move(text);
        parsed.hasDnsDomainName = true;
      }
    }
    at += 4 + valueLength;
  }
  if (!parsed.hasComputerName && !parsed.hasDomainName && !parsed.hasDnsDomainName) return kStatusFail;
  parsed.targetInfo.assign(info, info + infoLength);
  out = std::move(parsed);
  return kStatusSuccess;
}

void ntlmSplitUserName(const std::u16string& storedUser, const std::u16string& storedDomain, bool suffixIsDomain,
                       std::u16string& user, std::u16string& domain) {
  if (!storedDomain.empty()) {
    user = storedUser;
    domain = storedDomain;
    return;
  }
  const size_t slash = storedUser.find(u'\\');
  if (slash != std::u16string::npos) {
    domain = storedUser.substr(0, slash);
    user = storedUser.substr(slash + 1);
    return;
  }
  const size_t at = storedUser.rfind(u'@');
  if (suffixIsDomain && at != std::u16string::npos && storedUser.find(u'.', at) == std::u16string::npos) {
    user = storedUser.substr(0, at);
    domain = storedUser.substr(at + 1);
    return;
  }
  user = storedUser;
  domain.clear();
}

std::u16string ntlmDomainToSend(const std::u16string& domain, const std::u16string& computerName) {
  auto fold = [](char16_t unit) {
    return ((unit >= u'A' && unit <= u'Z') || (unit >= 0x00C0 && unit <= 0x00DE)) ? static_cast<char16_t>(unit + 0x20)
                                                                                   : unit;
  };
  if (domain.size() != computerName.size() || domain.empty()) return domain;
  for (size_t i = 0; i < domain.size(); ++i) {
    if (fold(domain[i]) != fold(computerName[i])) return domain;
  }
  return u"";
}

std::u16string ntlmUpperUserName(const std::u16string& user) {
  std::u16string upper = user;
  for (char16_t& unit : upper) {
    if ((unit >= u'a' && unit <= u'z') || (unit >= 0x00E0 && unit <= 0x00FE)) unit = static_cast<char16_t>(unit - 0x20);
  }
  return upper;
}

Status ntlmComputeResponseKey(const std::u16string& password, const std::u16string& user,
                              const std::u16string& domain, uint8_t responseKey[16]) {
  Crypto::FixedSecret<16> ntHash;
  {
    std::vector<uint8_t> passwordBytes = ntlmUtf16Bytes(password);
    md4HashWide(ntHash.bytes, passwordBytes.data(), static_cast<uint32_t>(passwordBytes.size()));
    Crypto::wipeBytes(passwordBytes.data(), passwordBytes.size());
  }
  std::vector<uint8_t> data = ntlmUtf16Bytes(ntlmUpperUserName(user) + domain);
  Status status = hmacMd5(ntHash.bytes, 16, data.data(), static_cast<uint32_t>(data.size()), responseKey);
  Crypto::wipeBytes(data.data(), data.size());
  return status;
}

Status ntlmLmOwfV1(const std::string& password, uint8_t hash[16]) {
  uint8_t padded[14] = {};
  for (size_t i = 0; i < password.size() && i < 14; ++i) {
    char c = password[i];
    padded[i] = static_cast<uint8_t>((c >= 'a' && c <= 'z') ? c - 0x20 : c);
  }
  DesContext* des = desCreate(0);
  if (!des) return kStatusNoMemory;
  Status status = kStatusSuccess;
  for (int half = 0; half < 2; ++half) {
    std::memcpy(hash + 8 * half, "KGS!@#$%", 8);
    if (desSetKey(des, padded + 7 * half) != 0 || desEncryptBlock(des, hash + 8 * half) != 0) status = kStatusFail;
  }
  desDestroy(des);
  Crypto::wipeBytes(padded, sizeof padded);
  return status;
}

uint64_t ntlmChooseTimestamp(uint64_t clientTime, uint64_t serverTime, uint32_t randomLow, bool* usedServerTime) {
  constexpr uint64_t kSkewLimit = 1800ull * 10000000ull;
  const uint64_t skew = clientTime > serverTime ? clientTime - serverTime : serverTime - clientTime;
  const bool useServer = serverTime != 0 && skew > kSkewLimit;
  if (usedServerTime) *usedServerTime = useServer;
  if (!useServer) return clientTime;
  return (serverTime & 0xFFFFFFFF00000000ull) | randomLow;
}

void NtlmKeyBlock::wipe() {
  Crypto::wipeBytes(encryptedRandomSessionKey, 16 * 8);  // the eight keys are contiguous
  clientSequence = serverSequence = sealKeyLength = 0;
  clientSealing.reset();
  serverSealing.reset();
}

Status ntlmDeriveSessionKeys(uint32_t flags, const uint8_t exportedSessionKey[16], const uint8_t sessionBaseKey[16],
                             NtlmKeyBlock& keys) {
  std::memcpy(keys.exportedSessionKey, exportedSessionKey, 16);
  std::memcpy(keys.keyExchangeKey, sessionBaseKey, 16);
  Status status = rc4Apply(keys.keyExchangeKey, 16, keys.exportedSessionKey, keys.encryptedRandomSessionKey, 16);
  if (status != kStatusSuccess) return status;
  keys.clientSequence = keys.serverSequence = 0;
  keys.sealKeyLength = (flags & kNtlmNegotiate128) ? 16 : (flags & kNtlmNegotiate56) ? 7 : 5;
  ntlmMd5Of(exportedSessionKey, 16, kClientSigningMagic, keys.clientSigningKey);
  ntlmMd5Of(exportedSessionKey, 16, kServerSigningMagic, keys.serverSigningKey);
  ntlmMd5Of(exportedSessionKey, keys.sealKeyLength, kClientSealingMagic, keys.clientSealingKey);
  ntlmMd5Of(exportedSessionKey, keys.sealKeyLength, kServerSealingMagic, keys.serverSealingKey);
  status = keys.clientSealing.init(keys.clientSealingKey, 16);
  if (status == kStatusSuccess) status = keys.serverSealing.init(keys.serverSealingKey, 16);
  return status;
}

Status ntlmProofString(const uint8_t responseKey[16], const uint8_t serverChallenge[8], const uint8_t* blob,
                       uint32_t blobLength, uint8_t proof[16]) {
  std::vector<uint8_t> data(8 + blobLength);
  std::memcpy(data.data(), serverChallenge, 8);
  if (blobLength) std::memcpy(data.data() + 8, blob, blobLength);
  return hmacMd5(responseKey, 16, data.data(), static_cast<uint32_t>(data.size()), proof);
}

Status ntlmBuildAuthenticate(const NtlmChallenge& challenge, const NtlmAuthenticateInput& input, NtlmKeyBlock& keys,
                             std::vector<uint8_t>& message) {
  message.clear();
  const uint64_t d = input.domain.size() * 2, u = input.user.size() * 2, w = input.workstation.size() * 2;
  const uint64_t t = challenge.targetInfo.size();
  const uint64_t ntLength = 16 + kNtlmBlobFixed + t;
  if (d > 0xFFFF || u > 0xFFFF || w > 0xFFFF || ntLength > 0xFFFF) return kStatusTooLong;
  const uint32_t flags = challenge.flags & ntlmClientFlags();
  const bool keyExchange = (flags & kNtlmNegotiateKeyExch) != 0;
  const uint32_t lmOffset = static_cast<uint32_t>(kNtlmAuthenticateHeader + d + u + w);
  const uint32_t ntOffset = lmOffset + 24;
  const uint32_t keyOffset = static_cast<uint32_t>(ntOffset + ntLength);
  std::vector<uint8_t> out(keyOffset + (keyExchange ? 16 : 0), 0);
  uint8_t* m = out.data();
  std::memcpy(m, "NTLMSSP", 8);
  ntlmPut32(m + 8, 3);
  auto field = [m](uint32_t at, uint64_t len, uint32_t offset) {
    ntlmPut16(m + at, static_cast<uint16_t>(len));
    ntlmPut16(m + at + 2, static_cast<uint16_t>(len));
    ntlmPut32(m + at + 4, offset);
  };
  field(12, 24, lmOffset);
  field(20, ntLength, ntOffset);
  field(28, d, kNtlmAuthenticateHeader);
  field(36, u, static_cast<uint32_t>(kNtlmAuthenticateHeader + d));
  field(44, w, static_cast<uint32_t>(kNtlmAuthenticateHeader + d + u));
  field(52, keyExchange ? 16 : 0, keyOffset);
  ntlmPut32(m + 60, flags);
  ntlmWriteUtf16(m + kNtlmAuthenticateHeader, input.domain);
  ntlmWriteUtf16(m + kNtlmAuthenticateHeader + d, input.user);
  ntlmWriteUtf16(m + kNtlmAuthenticateHeader + d + u, input.workstation);
  // The LM response stays 24 zero bytes.
  uint8_t* nt = m + ntOffset;
  uint8_t* blob = nt + 16;
  blob[0] = 1;
  blob[1] = 1;
  ntlmPut64(blob + 8, input.timestamp);
  std::memcpy(blob + 16, input.clientChallenge, 8);
  if (t) std::memcpy(blob + kNtlmBlobFixed, challenge.targetInfo.data(), t);
  Status status = ntlmProofString(keys.responseKey, challenge.serverChallenge, blob,
                                  static_cast<uint32_t>(kNtlmBlobFixed + t), nt);
  if (status != kStatusSuccess) return status;
  uint8_t sessionBaseKey[16];
  status = hmacMd5(keys.responseKey, 16, nt, 16, sessionBaseKey);
  // Without key exchange the server cannot learn a random key: both ends
  // then export the key-exchange key itself.
  if (status == kStatusSuccess) {
    status = ntlmDeriveSessionKeys(challenge.flags, keyExchange ? input.exportedSessionKey : sessionBaseKey,
                                   sessionBaseKey, keys);
  }
  Crypto::wipeBytes(sessionBaseKey, sizeof sessionBaseKey);
  if (status != kStatusSuccess) return status;
  if (keyExchange) std::memcpy(m + keyOffset, keys.encryptedRandomSessionKey, 16);
  message = std::move(out);
  return kStatusSuccess;
}

Status ntlmMakeSignature(const uint8_t signingKey[16], Rc4Stream& sealing, uint32_t sequence, const uint8_t* message,
                         uint32_t length, uint8_t signature[16]) {
  std::vector<uint8_t> data(4 + length);
  ntlmPut32(data.data(), sequence);
  if (length) std::memcpy(data.data() + 4, message, length);
  uint8_t mac[16];
  Status status = hmacMd5(signingKey, 16, data.data(), static_cast<uint32_t>(data.size()), mac);
  if (status == kStatusSuccess) status = sealing.crypt(mac, mac, 8);
  if (status == kStatusSuccess) {
    ntlmPut32(signature, 1);
    std::memcpy(signature + 4, mac, 8);
    ntlmPut32(signature + 12, sequence);
  }
  Crypto::wipeBytes(mac, sizeof mac);
  return status;
}
