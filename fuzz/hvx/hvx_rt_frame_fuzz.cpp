// Real-time frames of arbitrary bytes: the pre-check's extension walk, the
// receive checks and the integrity value, flat and over a chain cut at an
// input-chosen point. The first input byte picks the connection state.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/frame/hvx_checksum.h"
#include "transport/frame/hvx_frame_precheck.h"
#include "transport/frame/hvx_frame_validate.h"
#include "transport/frame/hvx_rt_frame.h"
#include "core/packet_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x10000) return 0;
  const uint8_t pick = data[0];
  std::vector<uint8_t> frame(data + 1, data + size);  // exact size: reads past it are caught

  uint32_t id = 0;
  HvxHeaderErrorKind error;
  const Status pre = hvxPeekFrameConnectionId(frame.data(), frame.size(), &id, &error);

  HvxPeerView view{};
  view.usNCState = pick & 63;
  view.ulNCDestinationAddress = 0xDDCCBBAA;
  HvxRtFrameView rt;
  hvxValidateRtFrame(frame.data(), frame.size(), (pick & 64) ? nullptr : &view, &rt);
  if (rt.verdict == HvxRtVerdict::kAccept) {
    if (failed(pre)) abort();  // the receive checks are no looser than the pre-check
    if (rt.payload < frame.data() || rt.payload + rt.payloadLength > frame.data() + frame.size()) abort();
    if (rt.checkValueOffset != 0) {
      const std::vector<uint8_t> before = frame;
      hvxRtIntegrityMatches(frame.data(), rt.frameLength, rt.checkValueOffset, view.ulNCDestinationAddress);
      if (frame != before) abort();
    }
  }

  // The Adler-32 over the bytes cut in two segments equals the flat one.
  const size_t cut = frame.empty() ? 0 : pick % frame.size();
  RequestBlock first{};
  RequestBlock second{};
  first.data = frame.data();
  first.length = static_cast<uint32_t>(cut);
  second.data = frame.data() + cut;
  second.length = static_cast<uint32_t>(frame.size() - cut);
  first.nextSegment = &second;
  uint32_t flat = 0;
  uint32_t chained = 0;
  hvxRtCheckValue(&flat, frame.data(), frame.size(), id);
  hvxRtCheckValueChain(&chained, &first, id);
  if (flat != chained) abort();
  return 0;
}
