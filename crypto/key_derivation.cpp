#include "crypto/key_derivation.h"

#include <cstring>
#include <memory>

#include "crypto/digest.h"
#include "crypto/random.h"
#include "core/heap.h"

namespace {

// A utility-heap block (wipe-on-free) that is scrubbed before it is freed.
class KdfScratch {
 public:
  explicit KdfScratch(uint64_t size)
      : size_(size), bytes_(size <= UINT32_MAX ? static_cast<uint8_t*>(
                                                     heapAlloc(utilityHeap(), size, kHeapWipeOnFree))
                                               : nullptr) {}
  ~KdfScratch() {
    if (!bytes_) return;
    cryptoScrub(bytes_, static_cast<uint32_t>(size_), false);
    heapFree(bytes_);
  }
  KdfScratch(const KdfScratch&) = delete;
  KdfScratch& operator=(const KdfScratch&) = delete;
  uint8_t* bytes() const { return bytes_; }

 private:
  uint64_t size_;
  uint8_t* bytes_;
};

uint8_t* kdfPutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
  return p + 4;
}

uint8_t* kdfPut(uint8_t* p, const void* bytes, uint32_t length) {
  if (length > 0) std::memcpy(p, bytes, length);
  return p + length;
}

bool kdfFieldOk(const void* bytes, uint32_t length) { return bytes || length == 0; }

}  // namespace

Status cryptoKdfDerive(uint32_t digestAlgorithm, const void* secret, uint32_t secretLength, const void* label,
                       uint32_t labelLength, const void* clientNonce, uint32_t clientNonceLength,
                       const void* serverNonce, uint32_t serverNonceLength, const void* extra1, uint32_t extra1Length,
                       const void* extra2, uint32_t extra2Length, uint32_t zeroPadding, uint8_t* output,
                       uint32_t outputLength) {
  if (!kdfFieldOk(secret, secretLength) || !kdfFieldOk(label, labelLength) ||
      !kdfFieldOk(clientNonce, clientNonceLength) || !kdfFieldOk(serverNonce, serverNonceLength) ||
      !kdfFieldOk(extra1, extra1Length) || !kdfFieldOk(extra2, extra2Length) || !kdfFieldOk(output, outputLength) ||
      clientNonceLength > 255 || serverNonceLength > 255) {
    return kStatusInvalidArg;
  }
  const bool labelled = digestAlgorithm != 0;
  const uint32_t algorithm = labelled ? digestAlgorithm : Crypto::Digest::kSha1;
  std::unique_ptr<Crypto::Digest> digest(Crypto::Digest::create(algorithm, 0));
  if (!digest) return kStatusNoMemory;
  const uint32_t h = digest->digestLength();

  const uint64_t blockSize = uint64_t{4} + secretLength + labelLength + clientNonceLength + serverNonceLength +
                             extra1Length + extra2Length + zeroPadding + (labelled ? 20 : 0);
  KdfScratch block(blockSize);
  if (!block.bytes()) return kStatusNoMemory;
  uint8_t* p = block.bytes();
  uint8_t* counter;
  if (labelled) {
    counter = p;
    p = kdfPut(p + 4, secret, secretLength);
    p = kdfPut(kdfPutBe32(p, labelLength), label, labelLength);
    p = kdfPut(kdfPutBe32(p, clientNonceLength), clientNonce, clientNonceLength);
    p = kdfPut(kdfPutBe32(p, serverNonceLength), serverNonce, serverNonceLength);
    p = kdfPut(kdfPutBe32(p, extra1Length), extra1, extra1Length);
    p = kdfPut(kdfPutBe32(p, extra2Length), extra2, extra2Length);
  } else {
    p = kdfPut(p, secret, secretLength);
    counter = p;
    p = kdfPut(p + 4, label, labelLength);
    p = kdfPut(p, clientNonce, clientNonceLength);
    p = kdfPut(p, serverNonce, serverNonceLength);
    p = kdfPut(p, extra1, extra1Length);
    p = kdfPut(p, extra2, extra2Length);
  }
  // The padding bytes are already zero: the block was allocated zero-filled.

  const uint32_t rounds = (outputLength + h - 1) / h;
  KdfScratch result(uint64_t{rounds} * h);
  if (rounds > 0 && !result.bytes()) return kStatusNoMemory;
  for (uint32_t i = 1; i <= rounds; ++i) {
    kdfPutBe32(counter, i);
    Status s = digest->init();
    if (succeeded(s)) s = digest->update(block.bytes(), static_cast<uint32_t>(blockSize));
    if (succeeded(s)) s = digest->final(result.bytes() + uint64_t{i - 1} * h, h, nullptr);
    if (failed(s)) return s;
  }
  if (outputLength > 0) std::memcpy(output, result.bytes(), outputLength);
  return kStatusSuccess;
}
