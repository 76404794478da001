// One key exchange between the client's key material and the test gateway:
// public values both ways, then the client's derivation and the gateway's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "security/session/cipher_material.h"
#include "testing/gateway/crypto/gateway_crypto.h"

namespace krv::crypto_test {

struct KeyExchangePair {
  std::unique_ptr<c_Cipher_Material> client;
  std::unique_ptr<gateway::GatewayEcdh> server;
  CipherMaterialBinding binding;
  gateway::GatewaySessionKeys serverKeys;
};

// form 1 derives with SHA-384, form 0 with the legacy SHA-1 form.
inline ::testing::AssertionResult runKeyExchange(KeyExchangePair& pair, uint32_t curve, uint32_t encryptionId,
                                                 uint32_t realTimeCipher, uint32_t form = kDerivationLabelled) {
  pair.client.reset(c_Cipher_Material_ECDH::create(curve));
  if (!pair.client || failed(pair.client->getStatus())) return ::testing::AssertionFailure() << "no client material";
  pair.server = std::make_unique<gateway::GatewayEcdh>(curve);
  std::vector<uint8_t> attribute(400);
  uint32_t written = 0;
  if (failed(pair.client->addPublicValueAttribute(attribute.data(), static_cast<uint32_t>(attribute.size()),
                                                  &written))) {
    return ::testing::AssertionFailure() << "client value not written";
  }
  attribute.resize(written);
  if (!pair.server->takeClientValue(attribute)) return ::testing::AssertionFailure() << "gateway refused the value";
  const std::vector<uint8_t> serverValue = pair.server->publicValueAttribute();
  pair.binding.bindingId = 7;
  pair.binding.encryptionId = encryptionId;
  pair.binding.realTimeCipher = realTimeCipher;
  const Status taken = pair.client->takePeerPublicValue(
      pair.binding, AuthAttributeBytes{serverValue.data(), static_cast<uint32_t>(serverValue.size())});
  if (failed(taken)) return ::testing::AssertionFailure() << "client refused the gateway's value " << taken;
  const uint32_t digest = form == kDerivationLabelled ? 3 : 0;
  const Status derived = pair.client->deriveKeys(pair.binding, digest, form);
  if (failed(derived)) return ::testing::AssertionFailure() << "client derivation " << derived;
  auto keys = gateway::gwDeriveSessionKeys(form, digest, pair.server->sharedSecret(), pair.server->clientNonce(),
                                           pair.server->serverNonce(), encryptionId, realTimeCipher);
  if (!keys) return ::testing::AssertionFailure() << "gateway derivation";
  pair.serverKeys = *keys;
  return ::testing::AssertionSuccess();
}

}  // namespace krv::crypto_test
