// Received frames and messages opened by a message encryption session whose
// keys come from one real exchange between two key materials:
//   byte 0: session (0 CBC, 1 GCM, 2 null) and, in bits 2-3, how many
//           blocks the frame is split into (1 to 4); byte 1: GCM tag length
//   bytes 2-5: counter; the rest: the frame (also opened as a message).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/session/cipher_material.h"
#include "crypto/session/encrypt_session.h"
#include "runtime/core/packet_queue.h"

namespace {

// Two client materials that take each other's value: both end up derived.
c_Cipher_Material* derivedMaterial() {
  static c_Cipher_Material* material = [] {
    c_Cipher_Material* a = c_Cipher_Material_ECDH::create(1);
    c_Cipher_Material* b = c_Cipher_Material_ECDH::create(1);
    uint8_t valueA[200], valueB[200];
    uint32_t lengthA = 0, lengthB = 0;
    a->addPublicValueAttribute(valueA, sizeof valueA, &lengthA);
    b->addPublicValueAttribute(valueB, sizeof valueB, &lengthB);
    CipherMaterialBinding binding;
    binding.encryptionId = 7;
    binding.realTimeCipher = 3;
    a->takePeerPublicValue(binding, AuthAttributeBytes{valueB, lengthB});
    if (failed(a->deriveKeys(binding, 3, kDerivationLabelled))) abort();
    delete b;
    return a;
  }();
  return material;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static const uint32_t kSuites[3] = {7, 17, 7};
  const uint32_t kind = data[0] & 3;
  if (kind == 3) return 0;
  const uint32_t blocks = 1 + ((data[0] >> 2) & 3);
  uint32_t counter = 0;
  std::memcpy(&counter, data + 2, sizeof counter);
  Encrypt_Session* session = Encrypt_Session::create(kind == 2 ? 10 : 7, kSuites[kind], data[1], derivedMaterial());
  if (!session || session->state() != Encrypt_Session::kStateReady) abort();

  // The frame split into blocks of exact-size buffers.
  const uint8_t* frame = data + 6;
  const size_t frameLength = size - 6;
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<RequestBlock> chain(blocks);
  std::memset(chain.data(), 0, chain.size() * sizeof(RequestBlock));
  size_t at = 0;
  for (uint32_t i = 0; i < blocks; ++i) {
    const size_t n = i + 1 == blocks ? frameLength - at : frameLength / blocks;
    buffers.emplace_back(frame + at, frame + at + n);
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

  std::vector<uint8_t> message(frame, frame + frameLength);
  if (session->unprotectMessage(message.data(), static_cast<uint32_t>(message.size()), counter) > frameLength) {
    abort();
  }
  session->release();
  return 0;
}
