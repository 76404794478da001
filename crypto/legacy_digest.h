// MD4 (RFC 1320) and MD5 (RFC 1321) of the legacy authentication methods,
// the legacy signing keys and the random pool, as plain functions over
// caller-owned contexts (no lock, no allocation), and one-shot HMAC-MD5.
#pragma once

#include <cstdint>

#include "core/status.h"

struct Md4Context {
  uint32_t state[4];    // A, B, C, D
  uint32_t bitCount[2];  // low word, high word
  uint8_t block[64];    // bytes of the current block not yet processed
};

// The state words keep only their low 32 bits significant.
struct Md5Context {
  uint64_t state[4];
  uint64_t bitCount[2];  // low part, high part
  uint64_t words[16];    // little-endian words of the current block, filled byte by byte
  uint32_t index;        // bytes of the current block already placed
};

void md4Init(Md4Context* context);
void md4Update(Md4Context* context, const void* data, uint32_t length);
// Pads, writes the digest and fills the whole context with zeros.
void md4Final(uint8_t digest[16], Md4Context* context);
// One-shot MD4 (callers pass UTF-16LE text and its byte length); nothing
// when digest is null.
void md4HashWide(uint8_t digest[16], const void* data, uint32_t byteLength);

void md5Init(Md5Context* context);
void md5Update(Md5Context* context, const void* data, uint64_t length);
// Pads and writes the digest; resets the index but keeps the state words
// (callers that hashed a secret wipe the context themselves).
void md5Final(uint8_t digest[16], Md5Context* context);

// HMAC-MD5 of a contiguous buffer into 16 bytes; 0x80000000 on failure.
Status hmacMd5(const void* key, uint32_t keyLength, const void* data, uint32_t length, uint8_t digest[16]);
