// Received frames of arbitrary bytes through the pre-check and the receive
// checks, then through the extension, bitmap and control-item walks of what
// they accept. The first input byte picks the receiving side and the
// connection view (bit 0 server side, 1 a connection, 2 state 4, 3 state
// 2048, 4 the peer's id unknown, 5 the address and redirector flags, 6 an
// address list, 7 a valid check given to the frame first, so the walks
// behind the check are reached); the second is the window in fours. Every pointer handed out must lie
// inside the frame; a refused frame must be left as it came.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/frame/hvx_compressed_payload.h"
#include "transport/frame/hvx_control_block.h"
#include "transport/frame/hvx_extensions.h"
#include "transport/frame/hvx_frame.h"
#include "transport/frame/hvx_frame_validate.h"
#include "base/packet/byte_reads.h"
#include "transport/frame/hvx_wire.h"

using krv::packetbytes::loadBe16;

namespace {

const uint8_t kPeerIdentity[32] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f',
                                   'C', 'a', 't', 'c', 'h', 'e', 'r', '0', '1', 0};
const uint8_t kRedirectorIdentity[32] = {'f', 'e', 'd', 'c', 0};

void inside(const uint8_t* p, size_t n, const std::vector<uint8_t>& frame) {
  if (!p && n == 0) return;
  if (p < frame.data() || p + n > frame.data() + frame.size()) abort();
}

void walkControlBlock(const uint8_t* payload, size_t length, const std::vector<uint8_t>& frame) {
  HvxControlBlock block;
  if (failed(hvxControlBlockOpen(payload, length, &block))) return;
  if (block.blockLength > length) abort();
  HvxControlCursor cursor;
  hvxControlCursorInit(&cursor, block);
  HvxControlItem item;
  while (hvxControlCursorNext(&cursor, &item)) inside(item.value, item.valueLength, frame);
  HvxCompressedPayload compressed;
  if (succeeded(hvxReadCompressedPayload(payload + block.blockLength, length - block.blockLength, &compressed))) {
    inside(compressed.deflateData, compressed.deflateLength, frame);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 0x10000) return 0;
  const uint8_t pick = data[0];
  std::vector<uint8_t> frame(data + 2, data + size);  // exact size: reads past it are caught
  const HvxFrameReceiver receiver = (pick & 1) ? HvxFrameReceiver::kServer : HvxFrameReceiver::kClient;

  HvxPeerView view{};
  view.handle = frame.size() >= 16 ? hvxGetOpaque32(frame.data() + 12) : 0;
  view.usNCState = static_cast<uint16_t>(pick & 4 ? 4 : (pick & 8 ? 2048 : 16));
  std::memcpy(view.sPeerPermanentId, kPeerIdentity, 32);
  std::memcpy(view.sRedirectorPID, kRedirectorIdentity, 32);
  view.ulNCDestinationAddress = (pick & 16) ? 0 : 0x01020304;
  view.ulFlags2 = (pick & 32) ? (kHvxFlags2AddressFailover | kHvxFlags2RedirectorCheck) : 0;
  view.ulWindowSizeTx = uint32_t{data[1]} * 4;
  view.hasAddressList = pick & 64;
  view.addressCount = 2;
  const HvxPeerView* peer = (pick & 2) ? &view : nullptr;
  if ((pick & 0x80) && frame.size() >= 20 && loadBe16(frame.data()) <= frame.size()) {
    hvxSealFrame(frame.data(), frame.size(), kPeerIdentity);
  }

  const std::vector<uint8_t> before = frame;
  HvxReceivedFrame f;
  hvxValidateFrame(frame.data(), frame.size(), peer, &f, receiver);
  if (f.verdict != HvxFrameVerdict::kAccept) {
    if (frame != before) abort();
    return 0;
  }
  inside(f.payload, f.payloadLength, frame);
  inside(f.sackBitmap, f.sackBytes, frame);
  inside(f.bindingMessage, f.bindingDataLength, frame);
  if (f.protectionLength > kHvxProtectionRecordLength) abort();
  if (f.sackBitmap) {
    HvxSackCursor cursor;
    if (failed(hvxSackCursorInit(&cursor, f.sackBitmap, f.sackBytes, view.ulWindowSizeTx, 0))) abort();
    uint32_t sequence;
    uint32_t n = 0;
    while (hvxSackCursorNext(&cursor, &sequence)) ++n;
    if (n > f.sackBytes * 8) abort();
  }
  if (f.header.flags & kHvxFlagControl) walkControlBlock(f.payload, f.payloadLength, frame);
  // Converting back gives the frame as it came.
  hvxFrameConvertByteOrder(frame.data(), frame.size());
  if (frame != before) abort();
  return 0;
}
