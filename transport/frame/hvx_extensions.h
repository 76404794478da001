// The optional extensions that follow the header of a Data frame, in this
// order: the timestamp (flag 0x0200), the selective-acknowledgement bitmap
// (0x0400) and the binding-message block (0x0800). Readers take the bytes at
// hand and never read past them; writers never write past their capacity.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

// --- timestamp: the sender's wall-clock time in 100-ns units, big-endian -----------
constexpr uint32_t kHvxTimestampLength = 8;
uint64_t hvxReadTimestamp(const uint8_t* at);
void hvxWriteTimestamp(uint8_t* at, uint64_t fileTime);

// --- selective-acknowledgement bitmap ----------------------------------------------
// Big-endian 32-bit words; bit i (word i / 32, bit i mod 32 from the least
// significant) set says the frame acknowledgement + i is missing.

// ((window - 1) / 8 rounded down to a multiple of 4) + 4; 4 for a window of 0.
uint32_t hvxSackBitmapBytes(uint32_t window);
// Marks bit index missing; false when it lies outside the bitmap.
bool hvxSackMarkMissing(uint8_t* bitmap, uint32_t bytes, uint32_t index);
bool hvxSackIsMissing(const uint8_t* bitmap, uint32_t bytes, uint32_t index);

// Walks the missing frames of a bitmap in rising order.
struct HvxSackCursor {
  const uint8_t* bitmap;
  uint32_t bits;
  uint32_t acknowledgement;
  uint32_t next;  // next bit to look at
};

// The bitmap for a window of `window` frames must fit in the `available`
// bytes at `bitmap`; kStatusHvxMalformedFrame when it does not.
Status hvxSackCursorInit(HvxSackCursor* cursor, const uint8_t* bitmap, size_t available, uint32_t window,
                         uint32_t acknowledgement);
// The next missing sequence number; false once the bitmap is exhausted.
bool hvxSackCursorNext(HvxSackCursor* cursor, uint32_t* sequence);

// --- binding-message block ---------------------------------------------------------
// u16 L (the message length rounded up to a multiple of 4), one zero byte,
// one byte with the padding count (0 to 3), then L bytes: the message and
// its padding.
constexpr uint32_t kHvxBindingHeadLength = 4;

struct HvxBindingBlock {
  const uint8_t* message;
  uint32_t dataLength;   // L - padding, at least 1
  uint32_t blockLength;  // 4 + L
};

// kStatusHvxMalformedFrame when the block does not fit in `available`;
// kStatusHvxBadRequest when it fits but L is no multiple of 4, the padding
// count (the u16 after L) exceeds 3, or no message byte is left.
Status hvxReadBindingBlock(const uint8_t* at, size_t available, HvxBindingBlock* out);

// 4 + the message length rounded up to a multiple of 4.
size_t hvxBindingBlockLength(uint32_t messageLength);
// kStatusInvalidArg for an empty message or one whose block exceeds 65535
// bytes of L; kStatusMoreData when capacity is short.
Status hvxWriteBindingBlock(uint8_t* at, size_t capacity, const uint8_t* message, uint32_t messageLength);
