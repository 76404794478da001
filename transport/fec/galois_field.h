// Arithmetic in GF(2^8) over the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D)
// with generator 2: the field of the erasure code that protects real-time
// datagram flows. Elements are bytes, addition is exclusive or, and every
// multiplication is one lookup in the 64 KiB product table.
//
// One field is built when forward error correction starts and shared, read
// only, by every encoder and matrix; its tables are written only by the
// constructor, so any number of threads may read them.
#pragma once

#include <cstdint>

#include "core/status.h"

class GaloisField {
 public:
  GaloisField();
  virtual ~GaloisField();
  GaloisField(const GaloisField&) = delete;
  GaloisField& operator=(const GaloisField&) = delete;

  static constexpr uint16_t polynomial = 0x11D;

  uint8_t multiply(uint8_t a, uint8_t b) const { return productTable[a][b]; }
  uint8_t inverse(uint8_t x) const { return inverseTable[x]; }  // 0 for 0
  // 2^e, exponents taken modulo 255.
  uint8_t power(uint32_t e) const { return expTable[e % 255]; }
  // 0 once built, kStatusFail after destruction.
  Status status() const { return status_; }

  uint8_t expTable[255];              // 2^i
  uint8_t logTable[256];              // logTable[expTable[i]] = i; logTable[0] = 0
  uint8_t inverseTable[256];
  alignas(64) uint8_t productTable[256][256];  // row 0 and column 0 all zero

 private:
  Status status_ = kStatusFail;
};
