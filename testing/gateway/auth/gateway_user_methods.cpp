#include "testing/gateway/auth/gateway_user_methods.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstring>

#include "crypto/session_labels.h"

namespace krv::gateway {

namespace {

OSSL_LIB_CTX* gwUserMethodsLibrary() {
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

Bytes gwUserMethodsDigest(const char* name, const Bytes& data) {
  EVP_MD* md = EVP_MD_fetch(gwUserMethodsLibrary(), name, nullptr);
  Bytes out(16, 0);
  unsigned int length = 0;
  const bool ok = md && EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) == 1 && length == 16;
  EVP_MD_free(md);
  return ok ? out : Bytes{};
}

Bytes gwUserMethodsDes(const uint8_t key7[7], const Bytes& in8) {
  if (in8.size() != 8) return {};
  uint8_t key[8];
  key[0] = key7[0] & 0xFE;
  for (int i = 1; i < 7; ++i) key[i] = static_cast<uint8_t>((key7[i - 1] << (8 - i)) | (key7[i] >> i));
  key[7] = static_cast<uint8_t>(key7[6] << 1);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(gwUserMethodsLibrary(), "DES-ECB", nullptr);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  Bytes out(8, 0);
  int written = 0;
  const bool ok = cipher && context && EVP_EncryptInit_ex2(context, cipher, key, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                  EVP_EncryptUpdate(context, out.data(), &written, in8.data(), 8) == 1 && written == 8;
  EVP_CIPHER_CTX_free(context);
  EVP_CIPHER_free(cipher);
  return ok ? out : Bytes{};
}

void gwUmPut16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void gwUmPut32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t gwUmGet16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
uint32_t gwUmGet32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) | (static_cast<uint32_t>(p[3]) << 24);
}

// The blob {total, kind, header, name length, name, padding to `header`}
// with one segment, behind the attribute's u32 blob length.
Bytes gwUmBlobValue(uint16_t kind, const std::string& user, const Bytes& segment, uint32_t header) {
  Bytes blob;
  const uint32_t total = header + static_cast<uint32_t>(segment.size());
  gwUmPut32(blob, total);
  gwUmPut16(blob, kind);
  gwUmPut16(blob, header);
  gwUmPut16(blob, static_cast<uint32_t>(user.size()));
  blob.insert(blob.end(), user.begin(), user.end());
  blob.resize(header, 0);
  blob.insert(blob.end(), segment.begin(), segment.end());
  Bytes value;
  gwUmPut32(value, total);
  value.insert(value.end(), blob.begin(), blob.end());
  return value;
}

// The EAP segment {2, length, 1, outer, inner, packet padded to even}.
Bytes gwUmEapSegment(const Bytes& packet) {
  const uint32_t padded = (static_cast<uint32_t>(packet.size()) + 1) & ~1u;
  Bytes s;
  gwUmPut16(s, 2);
  gwUmPut16(s, 10 + padded);
  gwUmPut16(s, 1);
  gwUmPut16(s, padded + 4);
  gwUmPut16(s, static_cast<uint32_t>(packet.size()));
  s.insert(s.end(), packet.begin(), packet.end());
  s.resize(10 + padded, 0);
  return s;
}

// A message of one attribute.
GwAuthMessage gwUmOneAttribute(uint16_t type, Bytes value) {
  GwAuthMessage m;
  m.attributes.push_back({type, std::move(value)});
  return m;
}

}  // namespace

Bytes gwLeapAttribute(uint16_t type, const std::string& blobUser, const GwLeapPacket& p, bool legacyHeader) {
  (void)type;
  Bytes packet = {p.code, p.identifier, 0, 0, 17, 1, 0, static_cast<uint8_t>(p.data.size())};
  packet.insert(packet.end(), p.data.begin(), p.data.end());
  packet.insert(packet.end(), p.name.begin(), p.name.end());
  packet[2] = static_cast<uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<uint8_t>(packet.size());
  const uint32_t header =
      legacyHeader ? 12 : static_cast<uint32_t>((blobUser.size() + 11) & ~size_t{1});
  return gwUmBlobValue(3, blobUser, gwUmEapSegment(packet), header);
}

Bytes gwLeapOutcomeAttribute(uint8_t code, uint8_t identifier) {
  const Bytes packet = {code, identifier, 0, 4};
  return gwUmBlobValue(3, "", gwUmEapSegment(packet), 10);
}

std::optional<GwLeapPacket> gwLeapReadPacket(const Bytes& value) {
  if (value.size() < 4 + 10) return std::nullopt;
  const uint8_t* blob = value.data() + 4;
  const size_t available = value.size() - 4;
  const uint32_t total = gwUmGet32(blob);
  const uint32_t header = gwUmGet16(blob + 6);
  if (total > available || header + 10u > total) return std::nullopt;
  const uint8_t* s = blob + header;
  const uint32_t segmentLength = gwUmGet16(s + 2);
  if (gwUmGet16(s) != 2 || header + segmentLength > total || segmentLength < 18) return std::nullopt;
  const uint8_t* packet = s + 10;
  const uint32_t eapLength = static_cast<uint32_t>(packet[2] << 8 | packet[3]);
  if (eapLength + 10 > segmentLength || eapLength < 8u + packet[7]) return std::nullopt;
  GwLeapPacket out;
  out.code = packet[0];
  out.identifier = packet[1];
  out.data.assign(packet + 8, packet + 8 + packet[7]);
  out.name.assign(reinterpret_cast<const char*>(packet) + 8 + packet[7], eapLength - 8 - packet[7]);
  return out;
}

Bytes gwNtPasswordHash(const std::u16string& password) {
  Bytes bytes;
  for (char16_t u : password) gwUmPut16(bytes, u);
  Bytes hash = gwUserMethodsDigest("MD4", bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return hash;
}

Bytes gwLeapChallengeResponse(const Bytes& challenge, const Bytes& hash) {
  uint8_t key[21] = {};
  std::memcpy(key, hash.data(), 16);
  Bytes out;
  for (int i = 0; i < 3; ++i) {
    const Bytes part = gwUserMethodsDes(key + 7 * i, challenge);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

GatewayLeapServer::GatewayLeapServer(GwLeapAccount account, Bytes challenge)
    : account_(std::move(account)), pc_(std::move(challenge)) {}

GwAuthMessage GatewayLeapServer::challengeMessage() const {
  return gwUmOneAttribute(0x403, gwLeapAttribute(0x403, "", {1, 7, pc_, "gw"}));
}

bool GatewayLeapServer::takeResponse(const GwAuthMessage& message) {
  const GwAuthAttribute* a = message.find(0x404);
  if (!a) return false;
  const auto packet = gwLeapReadPacket(a->value);
  if (!packet || packet->code != 2 || packet->data.size() != 24) return false;
  pr_ = packet->data;
  const Bytes expected = gwLeapChallengeResponse(pc_, gwNtPasswordHash(account_.password));
  return expected.size() == 24 && CRYPTO_memcmp(expected.data(), pr_.data(), 24) == 0;
}

GwAuthMessage GatewayLeapServer::successMessage(uint8_t code) const {
  return gwUmOneAttribute(0x414, gwLeapOutcomeAttribute(code, 8));
}

bool GatewayLeapServer::takeClientChallenge(const GwAuthMessage& message) {
  const GwAuthAttribute* a = message.find(0x403);
  if (!a) return false;
  const auto packet = gwLeapReadPacket(a->value);
  if (!packet || packet->code != 1 || packet->data.size() != 8) return false;
  apc_ = packet->data;
  return true;
}

GwAuthMessage GatewayLeapServer::responseMessage(bool tamper, const std::string& name) const {
  Bytes apr = gwLeapChallengeResponse(apc_, gwUserMethodsDigest("MD4", gwNtPasswordHash(account_.password)));
  if (tamper && !apr.empty()) apr.back() ^= 0x01;
  return gwUmOneAttribute(0x414, gwLeapAttribute(0x414, name, {2, 9, apr, ""}, name.empty()));
}

uint16_t GatewayLeapServer::verdict(const GwAuthMessage& message) {
  if (message.find(0x414)) return 0x414;
  if (message.find(0x415)) return 0x415;
  return 0;
}

Bytes GatewayLeapServer::sessionKey() const {
  const Bytes hashHash = gwUserMethodsDigest("MD4", gwNtPasswordHash(account_.password));
  const Bytes apr = gwLeapChallengeResponse(apc_, hashHash);
  Bytes data = hashHash;
  for (const Bytes* b : {&apc_, &apr, &pc_, &pr_}) data.insert(data.end(), b->begin(), b->end());
  return gwUserMethodsDigest("MD5", data);
}

std::pair<Bytes, Bytes> gwLegacyKeysFromSeed(const Bytes& seed) {
  auto one = [&](const char* text) {
    Bytes data(seed.begin(), seed.begin() + 16);
    data.insert(data.end(), text, text + session_labels::kLegacyDirectionTextLength);
    return gwUserMethodsDigest("MD5", data);
  };
  return {one(session_labels::kLegacyClientToServerText), one(session_labels::kLegacyServerToClientText)};
}

std::optional<std::string> gwSecurIdText(const Bytes& value) {
  if (value.size() < 4 + 10) return std::nullopt;
  const uint8_t* blob = value.data() + 4;
  const uint32_t total = gwUmGet32(blob);
  const uint32_t header = gwUmGet16(blob + 6);
  if (total > value.size() - 4 || gwUmGet16(blob + 4) != 1 || header + 6u > total) return std::nullopt;
  const uint8_t* s = blob + header;
  if (gwUmGet16(s) != 1 || header + gwUmGet16(s + 2) > total) return std::nullopt;
  const uint32_t n = gwUmGet16(s + 4);
  if (n + 6 > gwUmGet16(s + 2)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(s) + 6, n);
}

Bytes gwSecurIdPromptAttribute(uint32_t kind, const Bytes& newPinInfo) {
  Bytes value(28, 0);  // 32 bytes with the attribute's head
  std::memcpy(value.data() + 2, &kind, 4);
  if (!newPinInfo.empty()) std::memcpy(value.data() + 6, newPinInfo.data(), std::min<size_t>(newPinInfo.size(), 22));
  return value;
}

bool GatewaySecurIdServer::takeResponse(const GwAuthMessage& message) {
  const GwAuthAttribute* a = message.find(0x804);
  const auto text = a ? gwSecurIdText(a->value) : std::nullopt;
  if (!text) return false;
  lastText_ = *text;
  return *text == account_.passcode;
}

std::optional<GwAuthMessage> GatewaySecurIdServer::nextPrompt() {
  if (step_ >= account_.script.size()) return std::nullopt;
  const GwSecurIdStep& s = account_.script[step_];
  return gwUmOneAttribute(0x81A, gwSecurIdPromptAttribute(s.kind, s.newPinInfo));
}

bool GatewaySecurIdServer::takeAnswer(const GwAuthMessage& message) {
  const GwAuthAttribute* a = message.find(0x81B);
  const auto text = a ? gwSecurIdText(a->value) : std::nullopt;
  if (!text || step_ >= account_.script.size()) return false;
  lastText_ = *text;
  return *text == account_.script[step_++].expectedAnswer;
}

GwAuthMessage gwSamlChallenge(const std::vector<std::string>& texts, uint8_t flag) {
  Bytes value = {0, flag};
  for (size_t i = 0; i < 4; ++i) gwUmPut16(value, i < texts.size() ? static_cast<uint32_t>(texts[i].size()) : 0);
  for (const std::string& t : texts) value.insert(value.end(), t.begin(), t.end());
  return gwUmOneAttribute(0x5003, value);
}

GwAuthMessage gwOidcChallenge(const std::vector<std::string>& texts, uint8_t flag1, uint8_t flag2) {
  Bytes value = {0, flag1, flag2};
  for (size_t i = 0; i < 3; ++i) gwUmPut16(value, i < texts.size() ? static_cast<uint32_t>(texts[i].size()) : 0);
  for (const std::string& t : texts) value.insert(value.end(), t.begin(), t.end());
  return gwUmOneAttribute(0x303, value);
}

std::optional<std::string> gwSamlAssertion(const GwAuthMessage& message) {
  const GwAuthAttribute* a = message.find(0x5004);
  if (!a || a->value.size() < 4) return std::nullopt;
  const uint32_t l = gwUmGet32(a->value.data());
  if (l == 0 || l != a->value.size() - 4 || a->value.back() != 0) return std::nullopt;
  return std::string(a->value.begin() + 4, a->value.end() - 1);
}

std::optional<std::string> gwOidcCode(const GwAuthMessage& message) {
  const GwAuthAttribute* a = message.find(0x304);
  if (!a || a->value.size() < 2) return std::nullopt;
  const uint32_t l = gwUmGet16(a->value.data());
  if (l == 0 || l != a->value.size() - 2 || a->value.back() != 0) return std::nullopt;
  return std::string(a->value.begin() + 2, a->value.end() - 1);
}

}  // namespace krv::gateway
