#include "transport/frame/hvx_compressed_payload.h"

#include "base/packet/byte_reads.h"

using krv::packetbytes::loadBe32;
using krv::packetbytes::storeBe32;

Status hvxReadCompressedPayload(const uint8_t* payload, size_t length, HvxCompressedPayload* out) {
  if (!payload || !out) return kStatusInvalidArg;
  if (length < kHvxCompressedHeaderLength || length - kHvxCompressedHeaderLength > UINT32_MAX) {
    return kStatusHvxMalformedFrame;
  }
  const uint32_t stated = loadBe32(payload);
  if (stated > kHvxCompressedMaxLength) return kStatusHvxMalformedFrame;
  *out = HvxCompressedPayload{stated, payload + kHvxCompressedHeaderLength,
                              static_cast<uint32_t>(length - kHvxCompressedHeaderLength)};
  return kStatusSuccess;
}

Status hvxWriteCompressedHeader(uint8_t* at, size_t capacity, uint32_t uncompressedLength) {
  if (uncompressedLength > kHvxCompressedMaxLength) return kStatusInvalidArg;
  if (!at || capacity < kHvxCompressedHeaderLength) return kStatusMoreData;
  storeBe32(at, uncompressedLength);
  return kStatusSuccess;
}
