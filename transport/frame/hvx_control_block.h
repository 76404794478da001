// The control-data block that opens the payload of a Data frame with flag
// 0x1000: u16 L (the items plus the padding), u16 P (the padding, P < L),
// L - P bytes of items, then P padding bytes. An item is a u16 type and a u16
// length: a type with the top bit set carries a value of that many bytes
// after its 4-byte head; any other type is 4 bytes in all with its value in
// the second field.
//
// The reader checks the whole block before a single item is handed out, so a
// receiver applies either every item of a block or none. It only iterates:
// what an item does is the receive path's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

constexpr uint16_t kHvxControlValueBit = 0x8000;
constexpr uint16_t kHvxControlXoff = 1;
constexpr uint16_t kHvxControlXon = 2;
constexpr uint16_t kHvxControlLinkSlow = 3;
constexpr uint16_t kHvxControlLinkFast = 4;
constexpr uint16_t kHvxControlPeerMtu = 5;
constexpr uint16_t kHvxControlCloseData = 0x8003;   // counted data of a close request (Mortis, PostMortem)
constexpr uint16_t kHvxControlSettings = 0x8006;
constexpr uint16_t kHvxControlPoolAnswer = 0x8007;
constexpr uint16_t kHvxControlPopAddress = 0x8008;
constexpr uint16_t kHvxControlDscpEcn = 0x8009;     // 4-byte value, or none when the marking is unset

struct HvxControlItem {
  uint16_t type;
  uint16_t shortValue;   // the second field of a type without the top bit
  const uint8_t* value;  // the value bytes of a type with the top bit (null when it has none)
  uint16_t valueLength;
};

struct HvxControlBlock {
  const uint8_t* items;
  uint32_t itemsLength;  // L - P
  uint32_t blockLength;  // 4 + L: where the rest of the payload begins
};

// Checks the block at the start of the payload (`available` bytes):
// kStatusHvxMalformedFrame when P >= L, the block runs past the payload, an
// item runs past the items, or 1 to 3 item bytes are left over.
Status hvxControlBlockOpen(const uint8_t* payload, size_t available, HvxControlBlock* out);

struct HvxControlCursor {
  const uint8_t* items;
  uint32_t length;
  uint32_t offset;
};

// Items of a block that hvxControlBlockOpen accepted, in order.
void hvxControlCursorInit(HvxControlCursor* cursor, const HvxControlBlock& block);
bool hvxControlCursorNext(HvxControlCursor* cursor, HvxControlItem* item);

// Writes a block into a caller's buffer: items, then L, P and the padding
// that brings the block to a multiple of 4. Nothing is written past the
// capacity; a refused item leaves the block as it was.
class HvxControlBlockWriter {
 public:
  HvxControlBlockWriter(uint8_t* out, size_t capacity);

  // A type without the top bit and its 16-bit value.
  Status addShort(uint16_t type, uint16_t value);
  // A type with the top bit and its value bytes (none for length 0).
  Status addValue(uint16_t type, const uint8_t* value, uint16_t length);
  // The block's length in *length; kStatusInvalidArg for a block without items.
  Status finish(size_t* length);

 private:
  Status reserve(size_t bytes);

  uint8_t* out_;
  size_t capacity_;
  size_t used_ = 4;  // behind the L and P fields
};
