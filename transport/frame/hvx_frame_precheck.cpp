#include "transport/frame/hvx_frame_precheck.h"

#include "transport/frame/hvx_frame.h"
#include "transport/frame/hvx_rt_frame.h"
#include "base/packet/byte_reads.h"
#include "transport/frame/hvx_wire.h"
#include "core/packet_queue.h"

using krv::packetbytes::loadBe16;

namespace {

struct PrecheckRule {
  uint16_t minimum;      // frame bytes needed
  uint16_t header;       // header length
  uint8_t lengthOffset;  // offset of the header-length byte, 0 for none
  bool namesConnection;  // the destination id at 12 names the connection
};

// The rule of a frame type; minimum 0 for a type without one.
PrecheckRule precheckRule(uint8_t type, uint16_t flags) {
  switch (type) {
    case kHvxFrameSync: return {kHvxSyncHeaderLength, kHvxSyncHeaderLength, 24, false};
    case kHvxFrameEstablished: return {kHvxSyncHeaderLength, kHvxSyncHeaderLength, 24, true};
    case kHvxFrameFragment: return {kHvxFragmentHeaderLength + 1, kHvxFragmentHeaderLength, 0, true};
    case kHvxFrameData: {
      const uint16_t header = hvxBaseHeaderLength(type, flags);
      return {header, header, 0, true};
    }
    case kHvxFrameMortis:
    case kHvxFramePostMortem:
    case kHvxFrameAbort: return {kHvxCloseHeaderLength, kHvxCloseHeaderLength, 24, true};
    case kHvxFrameEchoRequest:
    case kHvxFrameEchoResponse: return {kHvxEchoHeaderLength, kHvxEchoHeaderLength, 20, false};
    case kHvxFrameInterfaceChange: return {kHvxInterfaceChangeLength, kHvxInterfaceChangeLength, 0, true};
    default: return {0, 0, 0, false};
  }
}

Status precheckRefuse(HvxHeaderErrorKind* error, HvxHeaderErrorKind kind) {
  if (error) *error = kind;
  return kStatusHvxMalformedFrame;
}

}  // namespace

Status hvxPeekFrameConnectionId(const uint8_t* frame, size_t length, uint32_t* id, HvxHeaderErrorKind* error,
                                HvxFrameReceiver receiver) {
  if (error) *error = HvxHeaderErrorKind::kNone;
  if (!frame || !id) return kStatusInvalidArg;
  if (length < 3) return precheckRefuse(error, HvxHeaderErrorKind::kHeader);
  const uint16_t frameLength = loadBe16(frame);
  if (frameLength > length) return precheckRefuse(error, HvxHeaderErrorKind::kHeader);

  const uint8_t type = frame[2];
  if (type == kHvxFrameRealTime) {
    HvxRtLayout layout;
    if (failed(hvxRtWalkExtensions(frame, length, frameLength, &layout))) {
      return precheckRefuse(error, HvxHeaderErrorKind::kRealTime);
    }
    *id = hvxGetOpaque32(frame + 4);
    return kStatusSuccess;
  }

  if (length < kHvxCommonHeaderLength) return precheckRefuse(error, HvxHeaderErrorKind::kHeader);
  const uint16_t flags = loadBe16(frame + 16);
  const bool fromClient = (flags & kHvxFlagClient) != 0;
  if (flags >= kHvxFlagsFirstInvalid || fromClient != (receiver == HvxFrameReceiver::kServer)) {
    return precheckRefuse(error, HvxHeaderErrorKind::kHeader);
  }
  const PrecheckRule rule = precheckRule(type, flags);
  if (rule.minimum == 0 || frameLength < rule.minimum ||
      (rule.lengthOffset != 0 && frame[rule.lengthOffset] != rule.header)) {
    return precheckRefuse(error, HvxHeaderErrorKind::kHeader);
  }
  *id = rule.namesConnection ? hvxGetOpaque32(frame + 12) : 0;
  return kStatusSuccess;
}

Status hvxPeekFrameConnectionId(const RequestBlock* block, uint32_t* id, HvxHeaderErrorKind* error,
                                HvxFrameReceiver receiver) {
  if (error) *error = HvxHeaderErrorKind::kNone;
  if (!block || !id) return kStatusInvalidArg;
  if (block->nextSegment || !block->data) return kStatusHvxMalformedFrame;
  return hvxPeekFrameConnectionId(block->data, block->length, id, error, receiver);
}
