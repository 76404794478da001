#include "transport/frame/hvx_rt_frame.h"

#include <cstring>

#include "transport/frame/hvx_checksum.h"
#include "transport/frame/hvx_frame.h"
#include "transport/frame/hvx_frame_validate.h"
#include "base/packet/byte_reads.h"
#include "transport/frame/hvx_wire.h"

using krv::packetbytes::loadBe16;
using krv::packetbytes::loadBe32;
using krv::packetbytes::loadBe64;
using krv::packetbytes::storeBe16;
using krv::packetbytes::storeBe32;
using krv::packetbytes::storeBe64;

Status hvxRtWalkExtensions(const uint8_t* frame, size_t blockLength, uint16_t frameLength, HvxRtLayout* out) {
  if (!frame || !out) return kStatusInvalidArg;
  if (blockLength < kHvxRtHeaderLength || frameLength < kHvxRtHeaderLength) return kStatusHvxMalformedFrame;
  HvxRtLayout layout{kHvxRtHeaderLength, 0};
  uint8_t type = frame[3];
  size_t offset = kHvxRtHeaderLength;
  while (type != kHvxRtExtensionNone) {
    if (blockLength - offset < sizeof(HvxRtExtensionHeader)) return kStatusHvxMalformedFrame;
    const uint16_t length = loadBe16(frame + offset + 2);
    const uint16_t least = type == kHvxRtExtensionIntegrity ? kHvxRtIntegrityLength : 4;
    if (length < least || length > blockLength - offset) return kStatusHvxMalformedFrame;
    if (type == kHvxRtExtensionIntegrity && layout.checkValueOffset == 0) {
      layout.checkValueOffset = static_cast<uint16_t>(offset + 4);
    }
    type = frame[offset];
    offset += length;
    if (offset > frameLength) return kStatusHvxMalformedFrame;
  }
  layout.headerLength = static_cast<uint16_t>(offset);
  *out = layout;
  return kStatusSuccess;
}

Status hvxValidateRtFrame(const uint8_t* frame, size_t blockLength, const HvxPeerView* peer, HvxRtFrameView* out) {
  if (!out) return kStatusInvalidArg;
  *out = HvxRtFrameView{};
  out->status = kStatusHvxBadRequest;
  out->verdict = HvxRtVerdict::kHeaderError;
  if (!frame || blockLength < kHvxRtHeaderLength || frame[2] != kHvxFrameRealTime) return out->status;

  out->frameLength = loadBe16(frame);
  out->destinationId = hvxGetOpaque32(frame + 4);
  out->flowTag = loadBe64(frame + 8);
  if (!peer || peer->usNCState < kHvxStateRtFirst || peer->usNCState > kHvxStateRtLast) {
    out->verdict = HvxRtVerdict::kNotOpen;
    return out->status;
  }
  HvxRtLayout layout;
  if (out->frameLength > blockLength || failed(hvxRtWalkExtensions(frame, blockLength, out->frameLength, &layout)) ||
      out->frameLength <= layout.headerLength) {
    return out->status;
  }
  out->verdict = HvxRtVerdict::kAccept;
  out->status = kStatusSuccess;
  out->headerLength = layout.headerLength;
  out->checkValueOffset = layout.checkValueOffset;
  out->payload = frame + layout.headerLength;
  out->payloadLength = out->frameLength - layout.headerLength;
  return kStatusSuccess;
}

bool hvxRtIntegrityMatches(uint8_t* frame, uint16_t frameLength, uint16_t checkValueOffset, uint32_t peerId) {
  if (!frame || checkValueOffset < kHvxRtHeaderLength + 4 || checkValueOffset + 4u > frameLength) return false;
  uint8_t* field = frame + checkValueOffset;
  const uint32_t stored = loadBe32(field);
  storeBe32(field, 0);
  uint32_t computed = 0;
  hvxRtCheckValue(&computed, frame, frameLength, peerId);
  storeBe32(field, stored);
  return computed == stored;
}

Status hvxBuildRtFrame(uint32_t destinationId, uint64_t flowTag, bool integrity, uint32_t ownId,
                       const uint8_t* payload, size_t payloadLength, uint8_t* out, size_t capacity, size_t* length) {
  if (!length || (!payload && payloadLength > 0)) return kStatusInvalidArg;
  const size_t header = kHvxRtHeaderLength + (integrity ? kHvxRtIntegrityLength : 0);
  const size_t total = header + payloadLength;
  if (total > 0xFFFF) return kStatusInvalidArg;
  *length = total;
  if (!out || capacity < total) return kStatusMoreData;

  storeBe16(out, static_cast<uint16_t>(total));
  out[2] = kHvxFrameRealTime;
  out[3] = integrity ? kHvxRtExtensionIntegrity : kHvxRtExtensionNone;
  hvxPutOpaque32(out + 4, destinationId);
  storeBe64(out + 8, flowTag);
  if (integrity) {
    uint8_t* ext = out + kHvxRtHeaderLength;
    ext[0] = kHvxRtExtensionNone;
    ext[1] = 1;
    storeBe16(ext + 2, kHvxRtIntegrityLength);
    storeBe32(ext + 4, 0);
  }
  if (payloadLength > 0) std::memcpy(out + header, payload, payloadLength);
  if (integrity) {
    uint32_t value = 0;
    hvxRtCheckValue(&value, out, total, ownId);
    storeBe32(out + kHvxRtHeaderLength + 4, value);
  }
  return kStatusSuccess;
}
