// The envelope of a compressed Data payload: a big-endian u32 holding the
// uncompressed length (at most 65535), then raw deflate data. Inflating and
// deflating are the compression unit's; this is only the framing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

constexpr uint32_t kHvxCompressedHeaderLength = 4;
constexpr uint32_t kHvxCompressedMaxLength = 0xFFFF;

struct HvxCompressedPayload {
  uint32_t uncompressedLength;
  const uint8_t* deflateData;
  uint32_t deflateLength;
};

// kStatusHvxMalformedFrame for a payload shorter than the length field or a
// stated length above 65535.
Status hvxReadCompressedPayload(const uint8_t* payload, size_t length, HvxCompressedPayload* out);

// Writes the length field; kStatusInvalidArg above 65535, kStatusMoreData
// when fewer than 4 bytes are at hand.
Status hvxWriteCompressedHeader(uint8_t* at, size_t capacity, uint32_t uncompressedLength);
