#include "transport/frame/hvx_frame_builder.h"

#include <cstring>

#include "transport/frame/hvx_extensions.h"
#include "transport/frame/hvx_wire.h"

namespace {

constexpr size_t kBuilderMaxFrame = 0xFFFF;

// Appends bytes behind *at (the room was measured before).
void builderAppend(uint8_t* out, size_t* at, const uint8_t* bytes, size_t length) {
  if (length) std::memcpy(out + *at, bytes, length);
  *at += length;
}

}  // namespace

Status hvxEncodeFrame(const void* record, size_t recordLength, const uint8_t* body, size_t bodyLength, uint8_t* out,
                      size_t capacity, size_t* length) {
  if (!record || !length || (!body && bodyLength > 0) || recordLength < sizeof(HvxFrameHeader)) {
    return kStatusInvalidArg;
  }
  HvxFrameHeader header;
  std::memcpy(&header, record, sizeof header);
  if (recordLength != hvxBaseHeaderLength(header.type, header.flags)) return kStatusInvalidArg;
  const size_t total = recordLength + bodyLength;
  if (total > kBuilderMaxFrame) return kStatusInvalidArg;
  *length = total;
  if (!out || capacity < total) return kStatusMoreData;

  std::memcpy(out, record, recordLength);
  header.length = static_cast<uint16_t>(total);
  header.check = 0;
  std::memcpy(out, &header, sizeof header);
  hvxFrameConvertByteOrder(out, recordLength);
  if (bodyLength) std::memcpy(out + recordLength, body, bodyLength);
  return kStatusSuccess;
}

Status hvxBuildDataFrame(const HvxDataFrameParts& p, uint8_t* out, size_t capacity, size_t* length) {
  if (!length || (!p.sackBitmap && p.sackBytes) || (!p.controlBlock && p.controlBlockLength) ||
      (!p.payload && p.payloadLength) || (p.bindingMessage && p.bindingLength == 0)) {
    return kStatusInvalidArg;
  }
  HvxFrameHeader h = p.header;
  h.type = kHvxFrameData;
  h.check = 0;
  h.flags &= static_cast<uint16_t>(~(kHvxFlagTimestamp | kHvxFlagSack | kHvxFlagBinding | kHvxFlagControl));
  if (p.hasTimestamp) h.flags |= kHvxFlagTimestamp;
  if (p.sackBitmap) h.flags |= kHvxFlagSack;
  if (p.bindingMessage) h.flags |= kHvxFlagBinding;
  if (p.controlBlock) h.flags |= kHvxFlagControl;
  const size_t header = hvxBaseHeaderLength(kHvxFrameData, h.flags);
  const size_t binding = p.bindingMessage ? hvxBindingBlockLength(p.bindingLength) : 0;
  const size_t total = header + (p.hasTimestamp ? kHvxTimestampLength : 0) + p.sackBytes + binding +
                       p.controlBlockLength + p.payloadLength;
  if (total > kBuilderMaxFrame) return kStatusInvalidArg;
  *length = total;
  if (!out || capacity < total) return kStatusMoreData;

  h.length = static_cast<uint16_t>(total);
  std::memcpy(out, &h, sizeof h);
  hvxFrameConvertByteOrder(out, sizeof h);
  size_t at = sizeof h;
  if (h.flags & kHvxFlagSourceId) {
    hvxPutOpaque32(out + at, p.sourceId);
    at += 4;
  }
  if (p.hasTimestamp) {
    hvxWriteTimestamp(out + at, p.timestamp);
    at += kHvxTimestampLength;
  }
  builderAppend(out, &at, p.sackBitmap, p.sackBytes);
  if (p.bindingMessage) {
    const Status s = hvxWriteBindingBlock(out + at, capacity - at, p.bindingMessage, p.bindingLength);
    if (failed(s)) return s;
    at += binding;
  }
  builderAppend(out, &at, p.controlBlock, p.controlBlockLength);
  builderAppend(out, &at, p.payload, p.payloadLength);
  return kStatusSuccess;
}
