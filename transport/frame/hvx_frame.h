// Tunnel frames on the wire: the frame types and flag bits, the common
// header and the header tails of every frame type as plain records, and the
// one routine that converts a header between wire and host byte order.
//
// Every multi-byte field is big-endian on the wire except three opaque values
// that travel in their sender's own order and are copied as stored: the
// destination id (offset 12), the source id (offset 20) and the Sync field at
// offset 48. The records below hold a frame in host order once converted;
// on the wire they are the same bytes with those fields swapped.
//
// Used by the send and receive paths of the tunnel protocol and by the test
// gateway, which speaks the server side with the same records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

// --- frame types (the type byte is an ASCII letter) --------------------------------
constexpr uint8_t kHvxFrameSync = 73;             // 'I'
constexpr uint8_t kHvxFrameEstablished = 74;      // 'J'
constexpr uint8_t kHvxFrameFragment = 75;         // 'K'
constexpr uint8_t kHvxFrameData = 76;             // 'L'
constexpr uint8_t kHvxFrameMortis = 77;           // 'M'
constexpr uint8_t kHvxFramePostMortem = 78;       // 'N'
constexpr uint8_t kHvxFrameAbort = 79;            // 'O'
constexpr uint8_t kHvxFrameEchoRequest = 80;      // 'P'
constexpr uint8_t kHvxFrameEchoResponse = 81;     // 'Q'
constexpr uint8_t kHvxFrameInterfaceChange = 83;  // 'S'
constexpr uint8_t kHvxFrameRealTime = 85;         // 'U', its own header (hvx_rt_frame.h)

// --- flag bits (u16 at offset 16) ----------------------------------------------------
constexpr uint16_t kHvxFlagClient = 0x0001;       // set by a client; a header error when received
constexpr uint16_t kHvxFlagCongestion = 0x0004;   // the sender's window is nearly exhausted
constexpr uint16_t kHvxFlagUnsequenced = 0x0008;  // consumes no sequence number
constexpr uint16_t kHvxFlagHeartbeat = 0x0010;    // with 0x0008
constexpr uint16_t kHvxFlagPowerDown = 0x0020;    // with 0x0008
constexpr uint16_t kHvxFlagFragment = 0x0040;
constexpr uint16_t kHvxFlagSourceId = 0x0100;     // source connection id at offset 20
constexpr uint16_t kHvxFlagTimestamp = 0x0200;    // 8-byte timestamp extension
constexpr uint16_t kHvxFlagSack = 0x0400;         // selective-acknowledgement bitmap
constexpr uint16_t kHvxFlagBinding = 0x0800;      // binding-message block
constexpr uint16_t kHvxFlagControl = 0x1000;      // payload begins with a control-data block
constexpr uint16_t kHvxFlagsFirstInvalid = 0x2000;   // flags at or above are header errors
constexpr uint16_t kHvxProtectedFlagsMask = 0x1FFB;  // flags handed to the binding's protection

// --- header lengths ------------------------------------------------------------------
constexpr uint16_t kHvxCommonHeaderLength = 20;
constexpr uint16_t kHvxSyncHeaderLength = 104;          // Sync and Established
constexpr uint16_t kHvxFragmentHeaderLength = 28;
constexpr uint16_t kHvxDataHeaderLength = 20;           // 24 with kHvxFlagSourceId
constexpr uint16_t kHvxCloseHeaderLength = 36;          // Mortis, PostMortem and Abort
constexpr uint16_t kHvxEchoHeaderLength = 64;
constexpr uint16_t kHvxInterfaceChangeLength = 40;
constexpr uint32_t kHvxIdentityLength = 32;

// Common header, present in every frame except the real-time frame.
struct HvxFrameHeader {
  uint16_t length;            // whole frame, header included
  uint8_t type;
  uint8_t transmissionCount;  // 0 on the first transmission, n on the n-th retransmission
  uint32_t sequence;
  uint32_t acknowledgement;   // next sequence expected from the peer
  uint32_t destinationId;     // the peer's id of the connection; opaque
  uint16_t flags;
  uint16_t check;             // Fletcher-16, sum2 first on the wire
};
static_assert(sizeof(HvxFrameHeader) == 20);

// Sync and Established.
struct HvxSyncFrame {
  HvxFrameHeader header;
  uint32_t sourceId;                   // 20, opaque
  uint8_t headerLength;                // 24, 104
  uint8_t heartBeatMultiple;           // 25
  uint16_t heartBeatSeconds;           // 26
  uint16_t options;                    // 28
  uint16_t capabilities;               // 30
  uint16_t mtu;                        // 32
  uint16_t mtuCopy;                    // 34, the same MTU again; not read
  uint16_t windowSizeTx;               // 36
  uint16_t windowSizeRx;               // 38
  uint16_t minRetransmitCount;         // 40
  uint16_t maxTotalRetransmitMinutes;  // 42
  uint16_t minRetransmitTimeout;       // 44
  uint16_t lifeTimeoutMinutes;         // 46
  uint16_t inactivityTimeoutMinutes;   // 48, in the sender's own order: opaque
  uint16_t delayAckTime;               // 50
  uint8_t identity[32];                // 52, the sender's permanent identifier
  uint16_t versionLength;              // 84
  char version[6];                     // 86, "3.2QOR"
  uint8_t reserved[12];                // 92..103, zero
};
static_assert(sizeof(HvxSyncFrame) == 104);
static_assert(offsetof(HvxSyncFrame, inactivityTimeoutMinutes) == 48);
static_assert(offsetof(HvxSyncFrame, identity) == 52);
static_assert(offsetof(HvxSyncFrame, versionLength) == 84);

// Mortis and PostMortem.
struct HvxCloseFrame {
  HvxFrameHeader header;
  uint32_t sourceId;        // 20, opaque
  uint8_t headerLength;     // 24, 36
  uint8_t zero[3];
  uint32_t terminateReason;  // 28
  uint32_t terminateStatus;  // 32
};
static_assert(sizeof(HvxCloseFrame) == 36);

// Abort: built without the binding's protection. Its own check covers the 36
// bytes alone (offsets 18 and 26 zero); the check at 18 then covers the frame
// with this value and the sender's identifier.
struct HvxAbortFrame {
  HvxFrameHeader header;
  uint32_t sourceId;      // 20, opaque; 0 when answering a frame of no connection
  uint8_t headerLength;   // 24, 36
  uint8_t unused;
  uint16_t ownCheck;      // 26
  uint32_t reason;        // 28
  uint32_t status;        // 32
};
static_assert(sizeof(HvxAbortFrame) == 36);

// Echo request and response; padding follows the 64 bytes.
struct HvxEchoFrame {
  HvxFrameHeader header;     // sequence: echo sequence; acknowledgement: second echo word
  uint8_t headerLength;      // 20, 64
  uint8_t unused[3];
  uint32_t timeWords[2];     // 24, sender's time in 100-ns units; only word 0 is converted
  uint8_t identity[32];      // 32, the sender's permanent identifier
};
static_assert(sizeof(HvxEchoFrame) == 64);

// Fragment: the first 16 bytes are those of the fragmented frame; the piece
// (a byte range of the whole fragmented frame) follows the 28 bytes.
struct HvxFragmentHeader {
  HvxFrameHeader header;
  uint32_t sourceId;     // 20, opaque
  uint16_t totalLength;  // 24, of the fragmented frame
  uint16_t offset;       // 26, of this piece within it
};
static_assert(sizeof(HvxFragmentHeader) == 28);

// Interface change notification (type 83): logged and dropped on receipt.
struct HvxInterfaceChangeFrame {
  HvxFrameHeader header;
  uint32_t sourceId;     // 20, opaque
  uint8_t headerLength;  // 24
  uint8_t unused[3];
  uint32_t values[3];    // 28, 32, 36
};
static_assert(sizeof(HvxInterfaceChangeFrame) == 40);

// The base header length of a frame type (the Data frame's from its flags);
// 0 for a type that has none here (real-time frames, unknown types).
uint16_t hvxBaseHeaderLength(uint8_t type, uint16_t flags);

// Swaps in place, between wire and host order, the length, sequence and
// acknowledgement and the type's own fields; the same call converts either
// way. Flags, check and the Abort's own check are left to
// hvxFrameConvertByteOrder. A real-time frame swaps its length and its flow
// tag (offset 8, one 64-bit value); its destination id is opaque.
// kStatusHvxBadRequest for an unknown type or fewer bytes than its header.
Status hvxFrameHeaderByteOrder(uint8_t* header, size_t available);

// hvxFrameHeaderByteOrder plus the flags, the check and the Abort's own check:
// a whole header between wire and host order, its own inverse.
Status hvxFrameConvertByteOrder(uint8_t* header, size_t available);

// Computes the check of a frame in wire order and stores it at offset 18,
// with the sender's identifier (32 bytes) or none. An Abort first gets its
// own check at 26. kStatusInvalidArg when the frame is shorter than its
// length field says or than its header.
Status hvxSealFrame(uint8_t* frame, size_t length, const uint8_t* identity);
