// Builders of tunnel frames in wire order. A frame is built with its check
// field zero; hvxSealFrame (hvx_frame.h) adds the check at the moment of
// transmission, after the binding's protection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/frame/hvx_frame.h"
#include "core/status.h"

// Encodes a record of hvx_frame.h given in host order (its header's type and
// flags say which), then `body` (a Fragment's piece, an Echo's padding, a
// payload), into out. The header's length becomes the total and its check 0.
// kStatusInvalidArg when recordLength is not the type's header length or the
// frame would exceed 65535 bytes; kStatusMoreData when capacity is short (the
// size needed in *length).
Status hvxEncodeFrame(const void* record, size_t recordLength, const uint8_t* body, size_t bodyLength, uint8_t* out,
                      size_t capacity, size_t* length);

template <class Record>
Status hvxEncodeFrame(const Record& record, const uint8_t* body, size_t bodyLength, uint8_t* out, size_t capacity,
                      size_t* length) {
  return hvxEncodeFrame(&record, sizeof record, body, bodyLength, out, capacity, length);
}

// The parts of a Data frame. The extension flags (timestamp, bitmap, binding
// block, control block) are set from the parts given; the other flags,
// kHvxFlagSourceId among them, come from header.flags.
struct HvxDataFrameParts {
  HvxFrameHeader header;  // host order; length, type and check are filled in
  uint32_t sourceId;      // written with kHvxFlagSourceId, as stored
  bool hasTimestamp;
  uint64_t timestamp;
  const uint8_t* sackBitmap;
  uint32_t sackBytes;
  const uint8_t* bindingMessage;
  uint32_t bindingLength;
  const uint8_t* controlBlock;  // a block built by HvxControlBlockWriter; opens the payload
  uint32_t controlBlockLength;
  const uint8_t* payload;
  uint32_t payloadLength;
};

// Same results as hvxEncodeFrame.
Status hvxBuildDataFrame(const HvxDataFrameParts& parts, uint8_t* out, size_t capacity, size_t* length);
