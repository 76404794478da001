// Received frames and messages opened by a message encryption session whose
// keys come from one real exchange with the test gateway's half of session
// security (its own key agreement and derivation):
//   byte 0: session (0 CBC, 1 GCM, 2 null) in bits 0-1; in bits 2-3, how
//           many blocks the frame is split into (1 to 4); bit 4: the gateway
//           protects the rest first (below); byte 1: GCM tag length
//   bytes 2-5: counter; the rest: the frame (also opened as a message).
// With bit 4 the rest is byte 6 (a position, 0: none) and byte 7 (a mask)
// that change one byte of what the gateway made, byte 8 the frame's type
// byte, then the payload: frames and messages whose tag and padding hold
// (random bytes never pass those checks), and ones with one byte wrong.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "security/session/cipher_material.h"
#include "security/session/cipher_suites.h"
#include "security/session/encrypt_session.h"
#include "core/packet_queue.h"
#include "testing/gateway/crypto/gateway_crypto.h"

namespace {

constexpr uint32_t kUnprotectEncryptionId = 7;  // AES with 32-byte keys
constexpr uint32_t kUnprotectRealTime = 3;

struct UnprotectKeys {
  c_Cipher_Material* client = nullptr;
  krv::gateway::GatewaySessionKeys server;
};

// The client's material and the gateway's keys of one exchange, made once.
const UnprotectKeys& unprotectKeys() {
  static const UnprotectKeys keys = [] {
    UnprotectKeys k;
    k.client = c_Cipher_Material_ECDH::create(1);
    krv::gateway::GatewayEcdh gateway(1);
    uint8_t value[400];
    uint32_t length = 0;
    if (!k.client || failed(k.client->addPublicValueAttribute(value, sizeof value, &length)) ||
        !gateway.takeClientValue({value, length})) {
      abort();
    }
    const std::vector<uint8_t> answer = gateway.publicValueAttribute();
    CipherMaterialBinding binding;
    binding.bindingId = 7;
    binding.encryptionId = kUnprotectEncryptionId;
    binding.realTimeCipher = kUnprotectRealTime;
    if (failed(k.client->takePeerPublicValue(binding,
                                             AuthAttributeBytes{answer.data(), static_cast<uint32_t>(answer.size())})) ||
        failed(k.client->deriveKeys(binding, 3, kDerivationLabelled))) {
      abort();
    }
    auto server = krv::gateway::gwDeriveSessionKeys(kDerivationLabelled, 3, gateway.sharedSecret(),
                                                    gateway.clientNonce(), gateway.serverNonce(),
                                                    kUnprotectEncryptionId, kUnprotectRealTime);
    if (!server) abort();
    k.server = *server;
    return k;
  }();
  return keys;
}

void unprotectEdit(std::vector<uint8_t>& bytes, uint8_t position, uint8_t mask) {
  if (position != 0 && !bytes.empty()) bytes[(position - 1u) % bytes.size()] ^= mask;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static const uint32_t kSuites[3] = {7, 17, 7};
  const uint32_t kind = data[0] & 3;
  if (kind == 3) return 0;
  const bool fromGateway = data[0] & 0x10;
  if (fromGateway && size < 9) return 0;
  const uint32_t blocks = 1 + ((data[0] >> 2) & 3);
  uint32_t counter = 0;
  std::memcpy(&counter, data + 2, sizeof counter);
  const UnprotectKeys& keys = unprotectKeys();
  const uint32_t encryptionId = kind == 2 ? 10 : kUnprotectEncryptionId;
  Encrypt_Session* session = Encrypt_Session::create(encryptionId, kSuites[kind], data[1], keys.client);
  if (!session || session->state() != Encrypt_Session::kStateReady) abort();

  // What the session opens: the input's bytes, or the gateway's frame and
  // message made from its payload.
  std::vector<uint8_t> frameBytes(data + 6, data + size);
  std::vector<uint8_t> message = frameBytes;
  if (fromGateway) {
    const uint32_t mode = kind == 2 ? 0 : authSuiteCipherModeId(kSuites[kind]);
    krv::gateway::GatewayMessageSession gateway(mode, 32, session->tagLength(), keys.server);
    const std::vector<uint8_t> payload(data + 9, data + size);
    static const uint8_t kChecksum[4] = {0xC1, 0xC2, 0xC3, 0xC4};
    frameBytes = gateway.protectFrame(payload, counter, {data, 2}, kChecksum, data[8]);
    message = gateway.protectMessage(payload, counter);
    unprotectEdit(frameBytes, data[6], data[7]);
    unprotectEdit(message, data[6], data[7]);
  }

  // The frame split into blocks of exact-size buffers.
  const size_t frameLength = frameBytes.size();
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<RequestBlock> chain(blocks);
  std::memset(chain.data(), 0, chain.size() * sizeof(RequestBlock));
  size_t at = 0;
  for (uint32_t i = 0; i < blocks; ++i) {
    const size_t n = i + 1 == blocks ? frameLength - at : frameLength / blocks;
    buffers.emplace_back(frameBytes.begin() + at, frameBytes.begin() + at + n);
    at += n;
    chain[i].data = buffers[i].data();
    chain[i].length = static_cast<uint32_t>(n);
    chain[i].nextSegment = i + 1 < blocks ? &chain[i + 1] : nullptr;
  }
  uint8_t* checksum = nullptr;
  uint8_t type = 0;
  const uint32_t payload = session->unprotectFrame(chain.data(), counter, data, 2, &checksum, &type);
  if (payload > frameLength || ((type & 0x92) != 0 && payload != 0)) abort();
  if (checksum && (checksum < buffers[0].data() || checksum + 4 > buffers[0].data() + buffers[0].size())) abort();
  // An untouched frame of the gateway, received whole, opens to its payload.
  if (fromGateway && blocks == 1 && data[6] == 0 && frameLength != 0 && payload != size - 9 && (type & 0x92) == 0) {
    abort();
  }

  const size_t messageLength = message.size();
  if (session->unprotectMessage(message.data(), static_cast<uint32_t>(messageLength), counter) > messageLength) {
    abort();
  }
  session->release();
  return 0;
}
