#include "transport/frame/hvx_control_block.h"

#include <cstring>

#include "base/packet/byte_reads.h"

using krv::packetbytes::loadBe16;
using krv::packetbytes::storeBe16;

namespace {

constexpr uint32_t kControlHeadLength = 4;  // L and P; also an item's type and length
constexpr size_t kControlMaxL = 0xFFFF;

}  // namespace

Status hvxControlBlockOpen(const uint8_t* payload, size_t available, HvxControlBlock* out) {
  if (!payload || !out) return kStatusInvalidArg;
  if (available < kControlHeadLength) return kStatusHvxMalformedFrame;
  const uint32_t l = loadBe16(payload);
  const uint32_t p = loadBe16(payload + 2);
  if (p >= l || l > available - kControlHeadLength) return kStatusHvxMalformedFrame;

  const uint8_t* items = payload + kControlHeadLength;
  const uint32_t length = l - p;
  uint32_t offset = 0;
  while (offset < length) {
    if (length - offset < kControlHeadLength) return kStatusHvxMalformedFrame;
    const uint16_t type = loadBe16(items + offset);
    const uint32_t size = loadBe16(items + offset + 2);
    offset += kControlHeadLength;
    if (type & kHvxControlValueBit) {
      if (size > length - offset) return kStatusHvxMalformedFrame;
      offset += size;
    }
  }
  *out = HvxControlBlock{items, length, kControlHeadLength + l};
  return kStatusSuccess;
}

void hvxControlCursorInit(HvxControlCursor* cursor, const HvxControlBlock& block) {
  if (cursor) *cursor = HvxControlCursor{block.items, block.itemsLength, 0};
}

bool hvxControlCursorNext(HvxControlCursor* cursor, HvxControlItem* item) {
  if (!cursor || !item || !cursor->items) return false;
  // Bounds are those the block was opened with; they are re-checked so a
  // cursor over unchecked bytes stops instead of reading past them.
  if (cursor->offset >= cursor->length || cursor->length - cursor->offset < kControlHeadLength) return false;
  const uint8_t* head = cursor->items + cursor->offset;
  const uint16_t type = loadBe16(head);
  const uint16_t size = loadBe16(head + 2);
  *item = HvxControlItem{type, 0, nullptr, 0};
  if (type & kHvxControlValueBit) {
    if (size > cursor->length - cursor->offset - kControlHeadLength) return false;
    item->value = size ? head + kControlHeadLength : nullptr;
    item->valueLength = size;
    cursor->offset += kControlHeadLength + size;
  } else {
    item->shortValue = size;
    cursor->offset += kControlHeadLength;
  }
  return true;
}

HvxControlBlockWriter::HvxControlBlockWriter(uint8_t* out, size_t capacity)
    : out_(out), capacity_(out ? capacity : 0) {}

Status HvxControlBlockWriter::reserve(size_t bytes) {
  if (used_ + bytes > capacity_) return kStatusMoreData;
  if (used_ - kControlHeadLength + bytes > kControlMaxL) return kStatusTooLong;
  return kStatusSuccess;
}

Status HvxControlBlockWriter::addShort(uint16_t type, uint16_t value) {
  if (type & kHvxControlValueBit) return kStatusInvalidArg;
  const Status s = reserve(kControlHeadLength);
  if (failed(s)) return s;
  storeBe16(out_ + used_, type);
  storeBe16(out_ + used_ + 2, value);
  used_ += kControlHeadLength;
  return kStatusSuccess;
}

Status HvxControlBlockWriter::addValue(uint16_t type, const uint8_t* value, uint16_t length) {
  if (!(type & kHvxControlValueBit) || (!value && length > 0)) return kStatusInvalidArg;
  const Status s = reserve(kControlHeadLength + size_t{length});
  if (failed(s)) return s;
  storeBe16(out_ + used_, type);
  storeBe16(out_ + used_ + 2, length);
  if (length) std::memcpy(out_ + used_ + kControlHeadLength, value, length);
  used_ += kControlHeadLength + length;
  return kStatusSuccess;
}

Status HvxControlBlockWriter::finish(size_t* length) {
  if (!length || used_ == kControlHeadLength) return kStatusInvalidArg;
  const size_t padding = (4 - used_ % 4) % 4;
  const Status s = reserve(padding);
  if (failed(s)) return s;
  std::memset(out_ + used_, 0, padding);
  const size_t l = used_ - kControlHeadLength + padding;
  storeBe16(out_, static_cast<uint16_t>(l));
  storeBe16(out_ + 2, static_cast<uint16_t>(padding));
  *length = used_ + padding;
  return kStatusSuccess;
}
