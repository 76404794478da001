#include "transport/fec/galois_field.h"

GaloisField::GaloisField() {
  uint32_t x = 1;
  for (uint32_t i = 0; i < 255; ++i) {
    expTable[i] = static_cast<uint8_t>(x);
    x <<= 1;
    if (x & 0x100) x = (x ^ polynomial) & 0xFF;
  }
  logTable[0] = 0;
  for (uint32_t i = 0; i < 255; ++i) logTable[expTable[i]] = static_cast<uint8_t>(i);
  inverseTable[0] = 0;
  for (uint32_t v = 1; v < 256; ++v) inverseTable[v] = expTable[(255 - logTable[v]) % 255];
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t b = 0; b < 256; ++b) {
      productTable[a][b] = (a == 0 || b == 0) ? 0 : expTable[(logTable[a] + logTable[b]) % 255];
    }
  }
  status_ = kStatusSuccess;
}

GaloisField::~GaloisField() { status_ = kStatusFail; }
