#include "transport/frame/hvx_extensions.h"

#include <cstring>

#include "base/packet/byte_reads.h"

using krv::packetbytes::loadBe16;
using krv::packetbytes::loadBe64;
using krv::packetbytes::storeBe16;
using krv::packetbytes::storeBe64;

namespace {

constexpr uint32_t kBindingMaxPadding = 3;

// Byte and bit of bitmap bit i inside its big-endian word.
uint32_t sackByteOf(uint32_t i) { return (i / 32) * 4 + 3 - (i % 32) / 8; }
uint8_t sackMaskOf(uint32_t i) { return static_cast<uint8_t>(1u << (i % 8)); }

}  // namespace

uint64_t hvxReadTimestamp(const uint8_t* at) { return loadBe64(at); }

void hvxWriteTimestamp(uint8_t* at, uint64_t fileTime) { storeBe64(at, fileTime); }

uint32_t hvxSackBitmapBytes(uint32_t window) {
  if (window == 0) return 4;
  return (((window - 1) / 8) & ~3u) + 4;
}

bool hvxSackMarkMissing(uint8_t* bitmap, uint32_t bytes, uint32_t index) {
  if (!bitmap || index / 8 >= bytes) return false;
  bitmap[sackByteOf(index)] |= sackMaskOf(index);
  return true;
}

bool hvxSackIsMissing(const uint8_t* bitmap, uint32_t bytes, uint32_t index) {
  if (!bitmap || index / 8 >= bytes) return false;
  return (bitmap[sackByteOf(index)] & sackMaskOf(index)) != 0;
}

Status hvxSackCursorInit(HvxSackCursor* cursor, const uint8_t* bitmap, size_t available, uint32_t window,
                         uint32_t acknowledgement) {
  if (!cursor || !bitmap) return kStatusInvalidArg;
  const uint32_t bytes = hvxSackBitmapBytes(window);
  if (bytes > available) return kStatusHvxMalformedFrame;
  *cursor = HvxSackCursor{bitmap, bytes * 8, acknowledgement, 0};
  return kStatusSuccess;
}

bool hvxSackCursorNext(HvxSackCursor* cursor, uint32_t* sequence) {
  if (!cursor || !sequence) return false;
  while (cursor->next < cursor->bits) {
    const uint32_t i = cursor->next++;
    if (cursor->bitmap[sackByteOf(i)] & sackMaskOf(i)) {
      *sequence = cursor->acknowledgement + i;
      return true;
    }
  }
  return false;
}

Status hvxReadBindingBlock(const uint8_t* at, size_t available, HvxBindingBlock* out) {
  if (!at || !out) return kStatusInvalidArg;
  if (available < kHvxBindingHeadLength) return kStatusHvxMalformedFrame;
  const uint32_t rounded = loadBe16(at);
  const uint32_t padding = loadBe16(at + 2);  // the zero byte, then the padding count
  if (rounded > available - kHvxBindingHeadLength) return kStatusHvxMalformedFrame;
  if (rounded % 4 != 0 || padding > kBindingMaxPadding || rounded <= padding) return kStatusHvxBadRequest;
  *out = HvxBindingBlock{at + kHvxBindingHeadLength, rounded - padding, kHvxBindingHeadLength + rounded};
  return kStatusSuccess;
}

size_t hvxBindingBlockLength(uint32_t messageLength) {
  return kHvxBindingHeadLength + ((size_t{messageLength} + 3) & ~size_t{3});
}

Status hvxWriteBindingBlock(uint8_t* at, size_t capacity, const uint8_t* message, uint32_t messageLength) {
  if (!message || messageLength == 0) return kStatusInvalidArg;
  const size_t total = hvxBindingBlockLength(messageLength);
  const size_t rounded = total - kHvxBindingHeadLength;
  if (rounded > 0xFFFF) return kStatusInvalidArg;
  if (!at || capacity < total) return kStatusMoreData;
  storeBe16(at, static_cast<uint16_t>(rounded));
  at[2] = 0;
  at[3] = static_cast<uint8_t>(rounded - messageLength);
  std::memcpy(at + kHvxBindingHeadLength, message, messageLength);
  std::memset(at + kHvxBindingHeadLength + messageLength, 0, rounded - messageLength);
  return kStatusSuccess;
}
