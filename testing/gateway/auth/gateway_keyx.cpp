#include "testing/gateway/auth/gateway_keyx.h"

#include <openssl/evp.h>

#include <cstring>

namespace krv::gateway {

namespace {

void gwPut16(Bytes& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void gwPut32(Bytes& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
uint16_t gwGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t gwGet32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

Bytes gwHmac(const char* digest, std::span<const uint8_t> key, const Bytes& data) {
  uint8_t out[EVP_MAX_MD_SIZE];
  size_t length = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(), data.data(), data.size(), out,
                 sizeof out, &length))
    return {};
  return Bytes(out, out + length);
}

}  // namespace

Bytes gwLegacySignature(std::span<const uint8_t> key, uint32_t sequence, std::span<const uint8_t> data) {
  Bytes input;
  gwPut32(input, sequence);
  input.insert(input.end(), data.begin(), data.end());
  const Bytes mac = gwHmac("MD5", key, input);
  if (mac.size() != 16) return {};
  Bytes record;
  gwPut32(record, 2);
  record.insert(record.end(), mac.begin(), mac.begin() + 8);
  gwPut32(record, sequence);
  return record;
}

Bytes gwCompoundMac(const char* digest, std::span<const uint8_t> key, uint32_t sequence,
                    std::span<const uint8_t> data) {
  Bytes input = {static_cast<uint8_t>(sequence >> 24), static_cast<uint8_t>(sequence >> 16),
                 static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
  input.insert(input.end(), data.begin(), data.end());
  return gwHmac(digest, key, input);
}

Bytes gwWholeMessage(const Bytes& body) {
  Bytes whole;
  gwPut32(whole, static_cast<uint32_t>(body.size()));
  whole.resize(10, 0);
  whole.insert(whole.end(), body.begin(), body.end());
  return whole;
}

GatewayKeyExchange::GatewayKeyExchange(GwKeyxConfig config) : config_(std::move(config)), ecdh_(config_.curve) {}

Bytes GatewayKeyExchange::serverMessageBody(std::span<const uint8_t> offer45) {
  GwAuthMessage m;
  m.head = 0;
  if (config_.ntlmUser.empty()) {
    m.attributes.push_back({1, Bytes{4, 0, 0, 0, 0, 0}});
  } else {
    Bytes names;
    for (char16_t u : config_.ntlmUser + u'\0') gwPut16(names, u);
    const size_t n = names.size();
    if (!config_.ntlmDomain.empty())
      for (char16_t u : config_.ntlmDomain + u'\0') gwPut16(names, u);
    Bytes v1;
    gwPut16(v1, 4);
    gwPut16(v1, static_cast<uint32_t>(n));
    gwPut16(v1, static_cast<uint32_t>(names.size() - n));
    v1.insert(v1.end(), names.begin(), names.end());
    m.attributes.push_back({1, v1});
  }
  Bytes v13;
  gwPut16(v13, config_.encryptionId);
  m.attributes.push_back({13, v13});
  m.attributes.push_back({14, Bytes{0, static_cast<uint8_t>(config_.keyExchangeVersion)}});
  if (config_.sendAttr48)
    m.attributes.push_back(
        {48, Bytes{static_cast<uint8_t>(config_.keyAgreementId), static_cast<uint8_t>(config_.cnsaMode), 0, 0}});
  Bytes a19 = ecdh_.publicValueAttribute();
  // Attribute 19: {type, total length, X, Y and nonce lengths, X, Y, nonce}.
  if (config_.invalidPoint && a19.size() > 12) a19[10] ^= 0xFF, a19[11] ^= 0x5A;
  if (config_.shortNonce && a19.size() > 10) {
    const uint32_t nonceLength = gwGet16(a19.data() + 8);
    a19.resize(a19.size() - nonceLength / 2);
    a19[8] = static_cast<uint8_t>(nonceLength / 2);
    a19[9] = 0;
    a19[2] = static_cast<uint8_t>(a19.size());
    a19[3] = static_cast<uint8_t>(a19.size() >> 8);
  }
  serverValues_.assign(a19.begin() + 10, a19.end());
  m.attributes.push_back({19, Bytes(a19.begin() + 4, a19.end())});
  if (config_.sendAttr31) {
    Bytes v31;
    gwPut32(v31, config_.realTimeCipher);
    v31.push_back(12);
    v31.push_back(12);
    gwPut16(v31, 0);
    m.attributes.push_back({31, v31});
  }
  if (config_.sendAttr46 && offer45.size() >= 8) {
    Bytes v46(offer45.begin() + 4, offer45.end());
    // Entries after the version and count: id, selected, taken, count, data length, data.
    size_t at = 4;
    while (at + 10 <= v46.size()) {
      const uint32_t id = gwGet32(v46.data() + at);
      for (uint32_t s : config_.selected)
        if (s == id) v46[at + 4] = 1;
      at += 10 + gwGet16(v46.data() + at + 8);
    }
    m.attributes.push_back({46, v46});
  }
  return gwAuthEncodeBody(m);
}

Bytes GatewayKeyExchange::sign(uint32_t sequence, std::span<const uint8_t> data) const {
  Bytes s = compound() ? gwCompoundMac("SHA384", s2c_, sequence, data) : gwLegacySignature(s2c_, sequence, data);
  if (config_.wrongSignature && !s.empty()) s[s.size() / 2] ^= 0x01;
  return s;
}

bool GatewayKeyExchange::verifyClient(uint32_t sequence, std::span<const uint8_t> data,
                                      std::span<const uint8_t> signature) const {
  const Bytes expected =
      compound() ? gwCompoundMac("SHA384", c2s_, sequence, data) : gwLegacySignature(c2s_, sequence, data);
  return !expected.empty() && expected.size() == signature.size() &&
         std::memcmp(expected.data(), signature.data(), expected.size()) == 0;
}

bool GatewayKeyExchange::takeClientKeyMessage(const GwAuthMessage& message) {
  const GwAuthAttribute* a19 = message.find(19);
  if (!a19) return false;
  Bytes whole;
  gwPut16(whole, 19);
  gwPut16(whole, static_cast<uint32_t>(a19->value.size() + 4));
  whole.insert(whole.end(), a19->value.begin(), a19->value.end());
  if (!ecdh_.takeClientValue(whole)) return false;
  clientValues_.assign(a19->value.begin() + 6, a19->value.end());
  keys_ = gwDeriveSessionKeys(compound() ? 1 : 0, compound() ? 3 : 0, ecdh_.sharedSecret(), ecdh_.clientNonce(),
                              ecdh_.serverNonce(), config_.encryptionId, config_.realTimeCipher);
  return keys_.has_value();
}

}  // namespace krv::gateway
