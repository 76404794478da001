// The process-wide random pool: a 1023-byte entropy ring mixed with MD5. The
// authentication module seeds it at start-up with the timer tick; the tunnel
// protocol draws the mask it XORs into its connection handles. It is not a
// source of keys, nonces or IVs: those come from cryptoRandomFill.
//
// Also here: the one-shot MD5 of the session core's policy hash.
//
// Lock rule: one lock guards the whole pool, the mixing of ring and state
// included, so draws and additions from any thread never interleave.
#pragma once

#include <cstdint>

constexpr uint32_t kRandomPoolRingSize = 1023;

// Marks the pool initialised once per process (later calls do nothing).
void randomPoolInit();
// Clears the initialised flag, the ring, fill, position, state and draw count.
void randomPoolReset();
void randomPoolAddEntropy(const void* bytes, uint32_t length);
// Fills the buffer; its current bytes are mixed in (callers zero it first).
void randomPoolGetBytes(void* buffer, uint32_t length);

// Fill and position of the ring, for diagnostics and tests.
struct RandomPoolLevels {
  uint32_t fill;
  uint32_t position;
};
RandomPoolLevels randomPoolLevels();

// MD5 (RFC 1321) of the data into `output`, or, when it is null, into a
// 16-byte buffer of the calling thread that its next such call overwrites.
// Returns the address written.
uint8_t* md5Digest(const void* data, uint64_t length, uint8_t* output);
