// Check values of tunnel frames: the Fletcher-16 frame check of every frame
// but the real-time one, and the Adler-32 integrity value of real-time
// frames. Both can be computed over a flat buffer or over a chain of request
// blocks (each frame's segments in order, then the next frame of the chain).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

struct RequestBlock;

// Fletcher-16 state: sum2 in the high byte, sum1 in the low byte, each below
// 255. Start at 0; feeding a buffer in pieces gives the same state as feeding
// it whole.
uint16_t fletcher16Update(uint16_t state, const uint8_t* data, size_t length);
// Where the machine has AVX2 the sums run 32 bytes at a time; tests force the
// plain run (true) to check it there too, and give the choice back (false).
void fletcher16ForcePlainRun(bool force);

// The check of a frame (its check field must be zero) followed by the
// sender's 32-byte identifier when one is given: sum2 x 256 + sum1, stored
// big-endian at offset 18.
uint16_t hvxFrameChecksum(const uint8_t* frame, size_t length, const uint8_t* identity);

// The same over the chain's segments.
uint16_t hvxFrameChecksumChain(const RequestBlock* chain, const uint8_t* identity);

// Adler-32 of the four bytes of connectionId as held in memory, then the
// data. kStatusInvalidArg without an output or with data missing.
Status hvxRtCheckValue(uint32_t* out, const uint8_t* buffer, size_t length, uint32_t connectionId);
Status hvxRtCheckValueChain(uint32_t* out, const RequestBlock* chain, uint32_t connectionId);
