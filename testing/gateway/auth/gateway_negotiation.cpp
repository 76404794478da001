#include "testing/gateway/auth/gateway_negotiation.h"

#include <openssl/evp.h>

#include <cstring>

#include "crypto/session_labels.h"
#include "testing/gateway/auth/gateway_keyx.h"
#include "testing/gateway/crypto/gateway_crypto.h"

namespace krv::gateway {

namespace {

Bytes gwNegWords(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}

Bytes gwNegDigest(const EVP_MD* md, const Bytes& data) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(data.data(), data.size(), out, &n, md, nullptr)) return {};
  return Bytes(out, out + n);
}

Bytes gwNegConcat(const Bytes& a, const Bytes& b) {
  Bytes out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

GwAuthAttribute gwSmrVersionAttr(uint32_t minor) {
  return {16, Bytes{5, 0, static_cast<uint8_t>(minor), static_cast<uint8_t>(minor >> 8)}};
}

GwAuthMessage gwHelloNak(const GwHelloRefusal& r) {
  GwAuthMessage m;
  m.attributes.push_back(gwSmrVersionAttr(r.smrMinor));
  m.attributes.push_back(
      {static_cast<uint16_t>(r.asAttribute34 ? 34 : 25), gwNegWords({r.authType, r.credentialType, r.mode})});
  if (r.fastReconnect) m.attributes.push_back({68, Bytes{0, 0, 0, 0}});
  return m;
}

GwAuthMessage gwAuthModeMessage(uint32_t mode) {
  GwAuthMessage m;
  m.attributes.push_back({33, gwNegWords({mode})});
  return m;
}

Bytes GatewayContinuity::signature(const Bytes& key, const Bytes& first, const Bytes& second) const {
  const Bytes both = gwNegConcat(first, second);
  if (!config_.shaForm) return gwLegacySignature(key, config_.sequence, gwNegDigest(EVP_sha1(), both));
  Bytes input = gwNegWords({config_.sequence});
  const Bytes digest = gwNegDigest(EVP_sha512(), both);
  input.insert(input.end(), digest.begin(), digest.end());
  uint8_t mac[EVP_MAX_MD_SIZE];
  size_t length = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA512", nullptr, key.data(), key.size(), input.data(), input.size(), mac,
                 sizeof mac, &length))
    return {};
  return Bytes(mac, mac + length);
}

Bytes gwCompoundUpdate(const Bytes& key, uint32_t counter, const char* label, const Bytes& data) {
  Bytes info;
  auto field = [&info](const void* bytes, size_t length) {
    for (int shift = 24; shift >= 0; shift -= 8) info.push_back(static_cast<uint8_t>(length >> shift));
    const auto* p = static_cast<const uint8_t*>(bytes);
    info.insert(info.end(), p, p + length);
  };
  const char* scheme = krv::session_labels::kCompoundSchemeSha384;
  const uint8_t count[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                            static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
  field(scheme, std::strlen(scheme));
  field(count, 4);
  field(nullptr, 0);
  field(label, std::strlen(label));
  field(data.data(), data.size());
  return gwSskdf("SHA384", key, info, key.size());
}

Bytes gwCompoundInitialKey(uint32_t direction) {
  // The labelled derivation without a secret: one SHA-384 round over the
  // counter 1 and the length-prefixed fields, cut to the key length.
  Bytes block = {0, 0, 0, 1};
  auto field = [&block](const char* text) {
    const size_t length = text ? std::strlen(text) : 0;
    for (int shift = 24; shift >= 0; shift -= 8) block.push_back(static_cast<uint8_t>(length >> shift));
    block.insert(block.end(), text, text + length);
  };
  field(krv::session_labels::kCompoundSchemeSha384);
  field(nullptr);
  field(nullptr);
  field(krv::session_labels::kCompoundContextText);
  field(direction == 0 ? krv::session_labels::kCompoundClientToServerLabel
                       : krv::session_labels::kCompoundServerToClientLabel);
  Bytes key = gwNegDigest(EVP_sha384(), block);
  key.resize(32);
  return key;
}

GwCompoundKeys::GwCompoundKeys() : c2s_(gwCompoundInitialKey(0)), s2c_(gwCompoundInitialKey(1)) {}

void GwCompoundKeys::update(const char* label, const Bytes& data, uint32_t selector) {
  if (selector != 2) c2s_ = gwCompoundUpdate(c2s_, c2sUpdates_++, label, data);
  if (selector != 1) s2c_ = gwCompoundUpdate(s2c_, s2cUpdates_++, label, data);
}

GwAuthMessage GatewayContinuity::message(std::vector<GwAuthAttribute> extra) const {
  if (config_.compound) {
    const uint32_t before = config_.compoundUpdatesBefore;
    c2s_ = gwCompoundUpdate(config_.compoundClientToServer, before, config_.serverNonceLabel, config_.serverNonce);
    s2c_ = gwCompoundUpdate(config_.compoundServerToClient, before, config_.serverNonceLabel, config_.serverNonce);
    c2sUpdates_ = s2cUpdates_ = before + 1;
    Bytes sig = gwCompoundMac("SHA384", s2c_, config_.sequence, gwNegDigest(EVP_sha384(), config_.serverNonce));
    if (config_.wrongSignature && !sig.empty()) sig[sig.size() / 2] ^= 1;
    Bytes v35 = {static_cast<uint8_t>(sig.size()), 0};
    v35.insert(v35.end(), sig.begin(), sig.end());
    Bytes v55 = {static_cast<uint8_t>(config_.serverNonce.size()), static_cast<uint8_t>(config_.serverNonce.size() >> 8)};
    v55.insert(v55.end(), config_.serverNonce.begin(), config_.serverNonce.end());
    GwAuthMessage m;
    m.attributes.push_back({35, v35});
    m.attributes.push_back({55, v55});
    for (auto& a : extra) m.attributes.push_back(std::move(a));
    return m;
  }
  Bytes sig = signature(config_.serverToClient, config_.clientValues, config_.serverValues);
  if (config_.wrongSignature && !sig.empty()) sig[sig.size() / 2] ^= 1;
  Bytes value = {static_cast<uint8_t>(sig.size()), static_cast<uint8_t>(sig.size() >> 8)};
  value.insert(value.end(), sig.begin(), sig.end());
  GwAuthMessage m;
  m.attributes.push_back({35, value});
  for (auto& a : extra) m.attributes.push_back(std::move(a));
  return m;
}

bool GatewayContinuity::checkClientAnswer(const GwAuthMessage& answer) const {
  const GwAuthAttribute* a = answer.find(35);
  if (!a || a->value.size() < 2) return false;
  const size_t length = a->value[0] | (a->value[1] << 8);
  if (length + 2 != a->value.size()) return false;
  if (config_.compound) {
    const GwAuthAttribute* a54 = answer.find(54);
    if (!a54 || a54->value.size() < 2 || length != 48) return false;
    const Bytes nc(a54->value.begin() + 2, a54->value.end());
    const Bytes c2s = gwCompoundUpdate(c2s_, c2sUpdates_, config_.clientNonceLabel, nc);
    const Bytes expected =
        gwCompoundMac("SHA384", c2s, config_.sequence, gwNegDigest(EVP_sha384(), gwNegConcat(config_.serverNonce, nc)));
    return expected.size() == 48 && std::memcmp(expected.data(), a->value.data() + 2, 48) == 0;
  }
  const Bytes expected = signature(config_.clientToServer, config_.serverValues, config_.clientValues);
  return !expected.empty() && expected.size() == length &&
         std::memcmp(expected.data(), a->value.data() + 2, length) == 0;
}

GwAuthMessage GatewayContinuity::ack() {
  GwAuthMessage m;
  m.attributes.push_back({36, Bytes{0, 0}});
  return m;
}

}  // namespace krv::gateway
