#include "transport/frame/hvx_frame.h"

#include <algorithm>
#include <bit>
#include <initializer_list>

#include "transport/frame/hvx_checksum.h"
#include "transport/frame/hvx_rt_frame.h"
#include "base/packet/byte_reads.h"

using krv::packetbytes::loadBe16;
using krv::packetbytes::storeBe16;

namespace {

// Reverses a field between big-endian (wire) and host order; nothing to do
// on a big-endian host.
void frameSwapField(uint8_t* p, size_t offset, size_t width) {
  if constexpr (std::endian::native == std::endian::little) {
    std::reverse(p + offset, p + offset + width);
  }
}

void frameSwapFields(uint8_t* p, size_t width, std::initializer_list<size_t> offsets) {
  for (size_t o : offsets) frameSwapField(p, o, width);
}

// Bytes the type's own fields span (the byte-order routine needs them all).
size_t frameConvertedLength(uint8_t type) {
  switch (type) {
    case kHvxFrameSync:
    case kHvxFrameEstablished: return kHvxSyncHeaderLength;
    case kHvxFrameFragment: return kHvxFragmentHeaderLength;
    case kHvxFrameData: return kHvxDataHeaderLength;
    case kHvxFrameMortis:
    case kHvxFramePostMortem:
    case kHvxFrameAbort: return kHvxCloseHeaderLength;
    case kHvxFrameEchoRequest:
    case kHvxFrameEchoResponse: return kHvxEchoHeaderLength;
    case kHvxFrameInterfaceChange: return kHvxInterfaceChangeLength;
    case kHvxFrameRealTime: return kHvxRtHeaderLength;
    default: return 0;
  }
}

}  // namespace

uint16_t hvxBaseHeaderLength(uint8_t type, uint16_t flags) {
  if (type == kHvxFrameData) return (flags & kHvxFlagSourceId) ? kHvxDataHeaderLength + 4 : kHvxDataHeaderLength;
  if (type == kHvxFrameRealTime) return 0;
  return static_cast<uint16_t>(frameConvertedLength(type));
}

Status hvxFrameHeaderByteOrder(uint8_t* header, size_t available) {
  if (!header || available < 3) return kStatusHvxBadRequest;
  const uint8_t type = header[2];
  const size_t needed = frameConvertedLength(type);
  if (needed == 0 || available < needed) return kStatusHvxBadRequest;

  frameSwapField(header, 0, 2);
  if (type == kHvxFrameRealTime) {
    frameSwapField(header, 8, 8);  // the flow tag; the destination id at 4 is opaque
    return kStatusSuccess;
  }
  frameSwapFields(header, 4, {4, 8});
  switch (type) {
    case kHvxFrameSync:
    case kHvxFrameEstablished:
      // 48 travels in its sender's own order; 24, 25 and 52 onwards are bytes.
      frameSwapFields(header, 2, {26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 46, 50, 84});
      break;
    case kHvxFrameFragment: frameSwapFields(header, 2, {24, 26}); break;
    case kHvxFrameMortis:
    case kHvxFramePostMortem:
    case kHvxFrameAbort: frameSwapFields(header, 4, {28, 32}); break;
    case kHvxFrameEchoRequest:
    case kHvxFrameEchoResponse: frameSwapField(header, 24, 4); break;  // the responder returns the time as it came
    case kHvxFrameInterfaceChange: frameSwapFields(header, 4, {28, 32, 36}); break;
    default: break;  // Data: nothing more
  }
  return kStatusSuccess;
}

Status hvxFrameConvertByteOrder(uint8_t* header, size_t available) {
  const Status s = hvxFrameHeaderByteOrder(header, available);
  if (failed(s)) return s;
  if (header[2] == kHvxFrameRealTime) return kStatusSuccess;
  frameSwapFields(header, 2, {16, 18});
  if (header[2] == kHvxFrameAbort) frameSwapField(header, 26, 2);
  return kStatusSuccess;
}

Status hvxSealFrame(uint8_t* frame, size_t length, const uint8_t* identity) {
  if (!frame || length < kHvxCommonHeaderLength) return kStatusInvalidArg;
  const uint16_t frameLength = loadBe16(frame);
  const uint8_t type = frame[2];
  const size_t header = std::max<size_t>(hvxBaseHeaderLength(type, loadBe16(frame + 16)), kHvxCommonHeaderLength);
  if (type == kHvxFrameRealTime || frameLength > length || frameLength < header) return kStatusInvalidArg;
  storeBe16(frame + 18, 0);
  if (type == kHvxFrameAbort) {
    storeBe16(frame + 26, 0);
    storeBe16(frame + 26, hvxFrameChecksum(frame, kHvxCloseHeaderLength, nullptr));
  }
  storeBe16(frame + 18, hvxFrameChecksum(frame, frameLength, identity));
  return kStatusSuccess;
}
