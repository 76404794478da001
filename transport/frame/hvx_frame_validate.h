// The checks that bind a received frame to its connection before the
// receive path acts on it: identity, frame check, unauthenticated Abort
// frames, the source id, and the location of the extensions and the payload.
//
// The checks run over a small view of the connection (HvxPeerView) and end
// in a verdict that says what the caller must do; they touch no connection,
// counter or log. The receive path looks the connection up, fills the view,
// and carries out the verdict; the test gateway uses the same checks for the
// server side.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/frame/hvx_frame.h"
#include "transport/frame/hvx_frame_precheck.h"
#include "core/status.h"

// Connection states (usNCState) that the checks read.
constexpr uint16_t kHvxStateSyncSent = 4;
constexpr uint16_t kHvxStateRtFirst = 5;   // real-time frames are taken from 5 to 32
constexpr uint16_t kHvxStateRtLast = 32;
constexpr uint16_t kHvxStateEndingFrom = 2048;

// ulFlags2 bits that the checks read.
constexpr uint32_t kHvxFlags2AddressFailover = 0x0002;  // Abort 69 and 71 steer the peer address list
constexpr uint32_t kHvxFlags2RedirectorCheck = 0x1000;  // checks may match the redirector's identifier

// Abort reasons of the checks.
constexpr uint32_t kHvxReasonMalformedFrame = 5;
constexpr uint32_t kHvxReasonAddressGone = 69;   // an unauthenticated Abort: drop the sender's address
constexpr uint32_t kHvxReasonTryNextAddress = 71;
constexpr uint32_t kHvxReasonRedirectorCheck = 73;

// What the checks need of the connection a frame arrived for.
struct HvxPeerView {
  uint32_t handle;
  uint16_t usNCState;
  uint8_t sPeerPermanentId[32];
  uint32_t ulNCDestinationAddress;  // the peer's id, as stored; 0 until known
  uint32_t ulFlags2;
  uint32_t ulWindowSizeTx;          // sizes the selective-acknowledgement bitmap
  uint8_t sRedirectorPID[32];
  bool hasAddressList;
  uint32_t addressCount;            // entries of the peer address list
  uint32_t ulPeerAddressUpdates;
};

enum class HvxFrameVerdict : uint8_t {
  kAccept,               // the header is now in host order
  kHeaderError,          // count a header error, drop
  kDiscard,              // an unauthenticated Abort after the Sync: count a discard, drop
  kAbortConnection,      // count a header error and end the connection with reason 5
  kAnswerAbort,          // checked with the redirector's identifier: count a header error,
                         // answer with an Abort of reason 73, drop
  kRemoveSenderAddress,  // a discard that also removes the sender's address (Abort 69)
  kNextAddress,          // a discard that moves the peer to the next address (Abort 71)
  kNoConnection,         // the frame needs a connection: kStatusHvxNoConnection
  kConnectionEnding,     // the connection is closing: kStatusHvxConnectionEnding
};

// The 22-byte record that the binding authenticates with a frame: the
// peer's id (big-endian), the frame length, the type, the flags & 0x1FFB
// and, with a binding-message block, its first four bytes.
constexpr uint32_t kHvxProtectionRecordLength = 22;

struct HvxReceivedFrame {
  HvxFrameVerdict verdict;
  Status status;
  HvxFrameHeader header;        // host order, once the pre-check passed
  uint16_t headerLength;        // the type's base header
  uint32_t sourceId;            // offset 20 as stored, for frames with flag 0x0100
  uint32_t abortReason;         // Abort frames
  uint32_t abortStatus;
  bool hasTimestamp;
  uint64_t timestamp;
  uint8_t* sackBitmap;          // null without flag 0x0400
  uint32_t sackBytes;
  uint8_t* bindingMessage;      // null without flag 0x0800
  uint32_t bindingDataLength;
  uint8_t* payload;
  uint32_t payloadLength;
  uint8_t protection[kHvxProtectionRecordLength];
  uint32_t protectionLength;    // 9, or 13 with a binding-message block
};

// Checks a frame that is not real-time, held in one buffer of blockLength
// bytes, for the connection described by peer (null: none; Sync and Echo
// frames need none). The pre-check runs first. *out is always filled (a
// missing frame is a header error). On kAccept the header is converted to
// host order in place; on every other verdict the bytes are as they came.
Status hvxValidateFrame(uint8_t* frame, size_t blockLength, const HvxPeerView* peer, HvxReceivedFrame* out,
                        HvxFrameReceiver receiver = HvxFrameReceiver::kClient);
