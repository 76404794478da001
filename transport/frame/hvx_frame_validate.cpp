#include "transport/frame/hvx_frame_validate.h"

#include <cstring>

#include "transport/frame/hvx_checksum.h"
#include "transport/frame/hvx_extensions.h"
#include "transport/frame/hvx_identity.h"
#include "base/packet/byte_reads.h"
#include "transport/frame/hvx_wire.h"

using krv::packetbytes::loadBe16;
using krv::packetbytes::loadBe32;
using krv::packetbytes::storeBe16;
using krv::packetbytes::storeBe32;

namespace {

Status validateEnd(HvxReceivedFrame* out, HvxFrameVerdict verdict, Status status) {
  out->verdict = verdict;
  out->status = status;
  return status;
}

// The identity the frame check covers, or null for none; *verdict is set
// when the frame cannot be checked at all.
const uint8_t* validateIdentity(const uint8_t* frame, const HvxPeerView* peer, HvxFrameVerdict* verdict) {
  const uint8_t type = frame[2];
  const uint8_t* identity = nullptr;
  switch (type) {
    case kHvxFrameSync: identity = frame + offsetof(HvxSyncFrame, identity); break;
    case kHvxFrameEchoRequest:
    case kHvxFrameEchoResponse: identity = frame + offsetof(HvxEchoFrame, identity); break;
    case kHvxFrameEstablished:
      if (!peer) break;
      identity = frame + offsetof(HvxSyncFrame, identity);
      break;
    case kHvxFrameFragment:
      // While the Established frame is awaited the peer's identity is not known.
      if (peer) return peer->usNCState == kHvxStateSyncSent ? nullptr : peer->sPeerPermanentId;
      break;
    default:
      if (peer) return peer->sPeerPermanentId;
      break;
  }
  if (!identity) {
    *verdict = HvxFrameVerdict::kNoConnection;
    return nullptr;
  }
  if (!hvxIdentityValid(identity)) *verdict = HvxFrameVerdict::kHeaderError;
  return identity;
}

// Computes the check with the field at 18 zeroed, then restores it.
uint16_t validateChecksum(uint8_t* frame, uint16_t length, const uint8_t* identity) {
  const uint16_t stored = loadBe16(frame + 18);
  storeBe16(frame + 18, 0);
  const uint16_t computed = hvxFrameChecksum(frame, length, identity);
  storeBe16(frame + 18, stored);
  return computed;
}

// An Abort's own check: over its 36 bytes with offsets 18 and 26 zero.
bool validateAbortOwnCheck(uint8_t* frame) {
  const uint16_t stored18 = loadBe16(frame + 18);
  const uint16_t stored26 = loadBe16(frame + 26);
  storeBe16(frame + 18, 0);
  storeBe16(frame + 26, 0);
  const uint16_t computed = hvxFrameChecksum(frame, kHvxCloseHeaderLength, nullptr);
  storeBe16(frame + 18, stored18);
  storeBe16(frame + 26, stored26);
  return computed == stored26;
}

// What becomes of an Abort that failed its check at 18 but passed its own.
HvxFrameVerdict validateUnauthenticatedAbort(const HvxReceivedFrame& f, const HvxPeerView& peer) {
  const bool failover = (peer.ulFlags2 & kHvxFlags2AddressFailover) && f.sourceId == 0;
  if (peer.usNCState > kHvxStateSyncSent) {
    if (failover && f.abortReason == kHvxReasonAddressGone) return HvxFrameVerdict::kRemoveSenderAddress;
    return HvxFrameVerdict::kDiscard;
  }
  if (failover && f.abortReason == kHvxReasonTryNextAddress && peer.hasAddressList &&
      uint64_t{peer.ulPeerAddressUpdates} < 4 * uint64_t{peer.addressCount}) {
    return HvxFrameVerdict::kNextAddress;
  }
  return HvxFrameVerdict::kAccept;
}

void validateProtectionRecord(HvxReceivedFrame* out, const HvxPeerView* peer, const uint8_t* bindingBlock) {
  uint8_t* r = out->protection;
  std::memset(r, 0, kHvxProtectionRecordLength);
  storeBe32(r, peer ? peer->ulNCDestinationAddress : 0);
  storeBe16(r + 4, out->header.length);
  r[6] = out->header.type;
  storeBe16(r + 7, out->header.flags & kHvxProtectedFlagsMask);
  out->protectionLength = 9;
  if (bindingBlock) {
    std::memcpy(r + 9, bindingBlock, 4);
    out->protectionLength = 13;
  }
}

}  // namespace

Status hvxValidateFrame(uint8_t* frame, size_t blockLength, const HvxPeerView* peer, HvxReceivedFrame* out,
                        HvxFrameReceiver receiver) {
  if (!out) return kStatusInvalidArg;
  *out = HvxReceivedFrame{};
  if (!frame) return validateEnd(out, HvxFrameVerdict::kHeaderError, kStatusInvalidArg);

  uint32_t id = 0;
  HvxHeaderErrorKind kind;
  const Status pre = hvxPeekFrameConnectionId(frame, blockLength, &id, &kind, receiver);
  if (failed(pre)) return validateEnd(out, HvxFrameVerdict::kHeaderError, pre);
  const uint8_t type = frame[2];
  if (type == kHvxFrameRealTime) return validateEnd(out, HvxFrameVerdict::kHeaderError, kStatusHvxBadRequest);

  HvxFrameHeader& h = out->header;
  h.length = loadBe16(frame);
  h.type = type;
  h.transmissionCount = frame[3];
  h.sequence = loadBe32(frame + 4);
  h.acknowledgement = loadBe32(frame + 8);
  h.destinationId = hvxGetOpaque32(frame + 12);
  h.flags = loadBe16(frame + 16);
  h.check = loadBe16(frame + 18);
  out->headerLength = hvxBaseHeaderLength(type, h.flags);
  if (h.flags & kHvxFlagSourceId) out->sourceId = hvxGetOpaque32(frame + 20);
  if (type == kHvxFrameAbort) {
    out->sourceId = hvxGetOpaque32(frame + 20);
    out->abortReason = loadBe32(frame + 28);
    out->abortStatus = loadBe32(frame + 32);
  }

  // The connection. Sync and Echo frames name none.
  const bool namesConnection =
      type != kHvxFrameSync && type != kHvxFrameEchoRequest && type != kHvxFrameEchoResponse;
  if (peer) {
    if (namesConnection && id != peer->handle) {
      return validateEnd(out, HvxFrameVerdict::kNoConnection, kStatusHvxNoConnection);
    }
    if (peer->usNCState >= kHvxStateEndingFrom) {
      return validateEnd(out, HvxFrameVerdict::kConnectionEnding, kStatusHvxConnectionEnding);
    }
  }

  // The identity and the frame check.
  HvxFrameVerdict verdict = HvxFrameVerdict::kAccept;
  const uint8_t* identity = validateIdentity(frame, peer, &verdict);
  if (verdict == HvxFrameVerdict::kNoConnection) return validateEnd(out, verdict, kStatusHvxNoConnection);
  if (verdict != HvxFrameVerdict::kAccept) return validateEnd(out, verdict, kStatusHvxBadRequest);
  if (validateChecksum(frame, h.length, identity) != h.check) {
    if (type != kHvxFrameAbort) {
      if (peer && (peer->ulFlags2 & kHvxFlags2RedirectorCheck) &&
          validateChecksum(frame, h.length, peer->sRedirectorPID) == h.check) {
        return validateEnd(out, HvxFrameVerdict::kAnswerAbort, kStatusHvxBadRequest);
      }
      return validateEnd(out, HvxFrameVerdict::kHeaderError, kStatusHvxBadRequest);
    }
    if (!validateAbortOwnCheck(frame)) return validateEnd(out, HvxFrameVerdict::kHeaderError, kStatusHvxBadRequest);
    verdict = validateUnauthenticatedAbort(*out, *peer);  // an Abort without a connection has no identity
    if (verdict != HvxFrameVerdict::kAccept) return validateEnd(out, verdict, kStatusHvxBadRequest);
  }

  // The source id, once the peer's is known.
  if ((h.flags & kHvxFlagSourceId) && peer && peer->ulNCDestinationAddress != 0 &&
      out->sourceId != peer->ulNCDestinationAddress && !(type == kHvxFrameAbort && out->sourceId == 0)) {
    return validateEnd(out, HvxFrameVerdict::kHeaderError, kStatusHvxBadRequest);
  }

  // The extensions, then the payload.
  uint32_t offset = out->headerLength;
  if (h.flags & kHvxFlagTimestamp) {
    if (h.length - offset < kHvxTimestampLength) {
      return validateEnd(out, HvxFrameVerdict::kHeaderError, kStatusHvxBadRequest);
    }
    out->hasTimestamp = true;
    out->timestamp = hvxReadTimestamp(frame + offset);
    offset += kHvxTimestampLength;
  }
  if (h.flags & kHvxFlagSack) {
    const uint32_t bytes = peer ? hvxSackBitmapBytes(peer->ulWindowSizeTx) : 0;
    if (!peer || h.length - offset < bytes) {
      return validateEnd(out, HvxFrameVerdict::kHeaderError, kStatusHvxBadRequest);
    }
    out->sackBitmap = frame + offset;
    out->sackBytes = bytes;
    offset += bytes;
  }
  uint8_t* bindingBlock = nullptr;
  if (h.flags & kHvxFlagBinding) {
    HvxBindingBlock block;
    const Status s = hvxReadBindingBlock(frame + offset, h.length - offset, &block);
    if (s == kStatusHvxBadRequest && peer) return validateEnd(out, HvxFrameVerdict::kAbortConnection, s);
    if (failed(s)) return validateEnd(out, HvxFrameVerdict::kHeaderError, kStatusHvxBadRequest);
    bindingBlock = frame + offset;
    out->bindingMessage = bindingBlock + kHvxBindingHeadLength;
    out->bindingDataLength = block.dataLength;
    offset += block.blockLength;
  }
  out->payload = frame + offset;
  out->payloadLength = h.length - offset;
  validateProtectionRecord(out, peer, bindingBlock);

  hvxFrameConvertByteOrder(frame, h.length);
  return validateEnd(out, HvxFrameVerdict::kAccept, kStatusSuccess);
}
