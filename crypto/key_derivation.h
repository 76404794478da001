// The single-step hash key derivation of session security: a 32-bit
// big-endian counter from 1, the shared secret and the fixed fields, hashed
// once per output block (SP 800-56A concatenation KDF). The session-key
// material and both signers derive through it.
//
// Digest algorithm not 0 (1 to 4, Crypto::Digest ids): the hashed block is
//   counter || secret || BE32(label length) || label || 000 || client-nonce length (1 byte)
//   || client nonce || 000 || server-nonce length (1 byte) || server nonce
//   || BE32(extra 1 length) || extra 1 || BE32(extra 2 length) || extra 2 || padding zeros
// Digest algorithm 0 (the legacy form, SHA-1, ANSI X9.63 style):
//   secret || counter || label || client nonce || server nonce || extra 1 || extra 2 || padding zeros
#pragma once

#include <cstdint>

#include "core/status.h"

// Writes outputLength bytes, only when every block was computed. Returns 0;
// 0x80000001 when memory or the digest cannot be had (an unknown digest id
// included); 0x80000006 for a missing field or a nonce longer than 255
// bytes (its length field has one byte); a digest step's failure as it is.
Status cryptoKdfDerive(uint32_t digestAlgorithm, const void* secret, uint32_t secretLength, const void* label,
                       uint32_t labelLength, const void* clientNonce, uint32_t clientNonceLength,
                       const void* serverNonce, uint32_t serverNonceLength, const void* extra1, uint32_t extra1Length,
                       const void* extra2, uint32_t extra2Length, uint32_t zeroPadding, uint8_t* output,
                       uint32_t outputLength);

// Whether keys have protected enough: 2^31 packets, or for blocks of 16
// bytes or more 2^(bits / 4) blocks (2^32 for AES), else 10^9 bytes.
constexpr bool cryptoKeyUseLimitReached(uint64_t packets, uint64_t blocks, uint32_t blockSize) {
  if (packets >= (uint64_t{1} << 31)) return true;
  if (blockSize * 8 < 128) return blocks * blockSize > 1000000000ull;
  const uint32_t exponent = blockSize * 8 / 4;
  return exponent >= 64 || blocks >= (uint64_t{1} << exponent);
}
