#ifndef KRV_TESTING_ONLY
#error "the test gateway is built only into test programs"
#endif

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>

#include "crypto/session_labels.h"
#include "testing/gateway/crypto/gateway_crypto.h"

namespace krv::gateway {

namespace {

Bytes gwRunKdf(const char* name, const char* digest, std::span<const uint8_t> secret, std::span<const uint8_t> info,
               size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  Bytes out(length);
  OSSL_PARAM params[4] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  const bool ok = ctx && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (!ok) out.clear();
  return out;
}

void gwAppendBe32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

const char* gwDigestName(uint32_t algorithm) {
  switch (algorithm) {
    case 1:
      return "SHA1";
    case 2:
      return "SHA256";
    case 3:
      return "SHA384";
    case 4:
      return "SHA512";
    default:
      return nullptr;
  }
}

}  // namespace

Bytes gwSskdf(const char* digest, std::span<const uint8_t> secret, std::span<const uint8_t> fixedInfo,
              size_t length) {
  return gwRunKdf("SSKDF", digest, secret, fixedInfo, length);
}

Bytes gwX963Kdf(const char* digest, std::span<const uint8_t> secret, std::span<const uint8_t> sharedInfo,
                size_t length) {
  return gwRunKdf("X963KDF", digest, secret, sharedInfo, length);
}

uint32_t gwCipherKeyLength(uint32_t encryptionId, uint32_t realTimeCipher) {
  uint32_t message;
  if (encryptionId == 5 || encryptionId == 10) {
    message = 16;
  } else if (encryptionId == 6) {
    message = 24;
  } else if (encryptionId == 7) {
    message = 32;
  } else {
    return 0;
  }
  static constexpr uint32_t kRealTime[5] = {0, 16, 24, 32, 0};  // 0: as the message cipher
  if (realTimeCipher > 4) return 0;
  return std::max(message, kRealTime[realTimeCipher]);
}

std::optional<GatewaySessionKeys> gwDeriveSessionKeys(uint32_t form, uint32_t digestAlgorithm,
                                                      std::span<const uint8_t> secret,
                                                      std::span<const uint8_t> clientNonce,
                                                      std::span<const uint8_t> serverNonce, uint32_t encryptionId,
                                                      uint32_t realTimeCipher) {
  const uint32_t L = gwCipherKeyLength(encryptionId, realTimeCipher);
  if (L == 0 || clientNonce.size() < 16 || serverNonce.size() < 16) return std::nullopt;
  Bytes out;
  if (form == 1) {
    const char* digest = gwDigestName(digestAlgorithm);
    if (!digest) return std::nullopt;
    Bytes info;
    gwAppendBe32(info, session_labels::kKeyDerivationLabelLength);
    info.insert(info.end(), session_labels::kKeyDerivationLabel,
                session_labels::kKeyDerivationLabel + session_labels::kKeyDerivationLabelLength);
    gwAppendBe32(info, 16);
    info.insert(info.end(), clientNonce.begin(), clientNonce.begin() + 16);
    gwAppendBe32(info, 16);
    info.insert(info.end(), serverNonce.begin(), serverNonce.begin() + 16);
    gwAppendBe32(info, 0);
    gwAppendBe32(info, 0);
    out = gwSskdf(digest, secret, info, 6 * L + 192);
  } else if (form == 0) {
    Bytes info(clientNonce.begin(), clientNonce.begin() + 16);
    info.insert(info.end(), serverNonce.begin(), serverNonce.begin() + 16);
    info.resize(info.size() + 64 - (secret.size() + 36) % 64, 0);
    out = gwX963Kdf("SHA1", secret, info, 4 * L + 160);
  } else {
    return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  GatewaySessionKeys keys;
  keys.cipherKeyLength = L;
  const uint32_t sizes[kGwKeyCount] = {L, 16, 32, form == 1 ? L : 16, L, 16, form == 1 ? 32u : 0u};
  size_t at = 0;
  for (uint32_t k = 0; k < kGwKeyCount; ++k) {
    keys.clientToServer[k].assign(out.begin() + at, out.begin() + at + sizes[k]);
    at += sizes[k];
    keys.serverToClient[k].assign(out.begin() + at, out.begin() + at + sizes[k]);
    at += sizes[k];
  }
  return keys;
}

}  // namespace krv::gateway
