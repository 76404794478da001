// Single-block DES (FIPS 46) for the MS-CHAP style computations of the
// legacy methods. Keys are the 56 key bits packed into 7 bytes without
// parity, most significant bit first; the result equals DES with the
// conventional 8-byte key whose bytes each carry 7 key bits and a parity bit
// in their lowest position. A context is created, keyed, used for a block or
// two and destroyed right away; it holds the key schedule, never the key.
#pragma once

#include <cstdint>

struct DesContext {
  uint32_t mode;                      // the value given at creation (callers give 0)
  uint8_t keySchedule[16][8];         // per round, the 48-bit subkey as eight 6-bit values
  uint64_t initialPermutation[16][16];  // per input nibble position and value, its bits after IP
  uint64_t finalPermutation[16][16];    // the same for the inverse permutation
  uint64_t sboxPermutation[8][64];      // per S-box and 6-bit input, the S-box output after P
};

// A zero-filled context from the utility heap with its tables built; null
// when the allocation fails.
DesContext* desCreate(uint32_t mode);
// 0, or -1 (0xFFFFFFFF) for a null context or key.
int32_t desSetKey(DesContext* context, const uint8_t key[7]);
// Encrypts 8 bytes in place. 0, or -1 for a null context or block.
int32_t desEncryptBlock(DesContext* context, uint8_t block[8]);
// Zero-fills and frees the context; null is ignored.
void desDestroy(DesContext* context);
