// The real-time frame (type 85, "U"): an unreliable datagram of a real-time
// flow with its own 16-byte header, a list of extension headers and the
// payload. The integrity extension carries an Adler-32 over the sender's
// connection id and the whole frame (with the value itself zero).
//
// Here: the records, the extension walk, the receive checks over a peer view
// (hvx_frame_validate.h), the integrity value and a builder. Used by the
// receive and send paths and by the test gateway.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

struct HvxPeerView;

constexpr uint16_t kHvxRtHeaderLength = 16;
constexpr uint8_t kHvxRtExtensionNone = 0;
constexpr uint8_t kHvxRtExtensionIntegrity = 2;
constexpr uint16_t kHvxRtIntegrityLength = 8;

struct HvxRtFrameHeader {
  uint16_t length;          // whole frame
  uint8_t type;             // 85
  uint8_t firstExtension;   // type of the first extension header, 0 for none
  uint32_t destinationId;   // opaque
  uint64_t flowTag;         // handed unchanged to the receiver's indication
};
static_assert(sizeof(HvxRtFrameHeader) == 16);

struct HvxRtExtensionHeader {
  uint8_t nextType;  // type of the next extension header, 0 ends the list
  uint8_t one;       // 1 in the integrity extension
  uint16_t length;   // of this extension header, these four bytes included
};
static_assert(sizeof(HvxRtExtensionHeader) == 4);

struct HvxRtIntegrityExtension {
  HvxRtExtensionHeader head;
  uint32_t checkValue;  // big-endian Adler-32
};
static_assert(sizeof(HvxRtIntegrityExtension) == 8);

// Where the extensions of a real-time frame end and the integrity value lies.
struct HvxRtLayout {
  uint16_t headerLength;      // 16 without extensions
  uint16_t checkValueOffset;  // offset of the Adler-32 in the frame; 0 without integrity extension
};

// Walks the extension headers of a frame of frameLength bytes, blockLength of
// which are at hand: each needs its four bytes and its whole length inside
// the block, more than 7 bytes for the integrity extension and more than 3
// for any other, and the list must end within the frame. kStatusHvxMalformedFrame
// otherwise (a real-time header error).
Status hvxRtWalkExtensions(const uint8_t* frame, size_t blockLength, uint16_t frameLength, HvxRtLayout* out);

// Receive checks of a real-time frame in its block (the connection located by
// the caller from the destination id at 4).
enum class HvxRtVerdict : uint8_t {
  kAccept,
  kHeaderError,  // counted as a real-time header error; kStatusHvxBadRequest
  kNotOpen,      // no connection, or one not in a state from 5 to 32; kStatusHvxBadRequest
};

struct HvxRtFrameView {
  HvxRtVerdict verdict;
  Status status;
  uint16_t frameLength;
  uint16_t headerLength;
  uint16_t checkValueOffset;  // 0 without integrity extension
  uint32_t destinationId;     // as stored
  uint64_t flowTag;
  const uint8_t* payload;
  uint32_t payloadLength;
};

// The frame must be type 85, longer than its header and inside the block.
// The frame's bytes are not changed.
Status hvxValidateRtFrame(const uint8_t* frame, size_t blockLength, const HvxPeerView* peer, HvxRtFrameView* out);

// Whether the integrity value of a frame matches the one computed over the
// peer's connection id (ulNCDestinationAddress) and the frame with the value
// zero. The frame's bytes are restored before it returns.
bool hvxRtIntegrityMatches(uint8_t* frame, uint16_t frameLength, uint16_t checkValueOffset, uint32_t peerId);

// Builds a frame in wire order: header, the integrity extension when asked,
// then the payload; ownId is the sender's own connection id, over which the
// integrity value is computed. kStatusMoreData when capacity is short (the
// size needed in *length), kStatusInvalidArg for a frame above 65535 bytes.
Status hvxBuildRtFrame(uint32_t destinationId, uint64_t flowTag, bool integrity, uint32_t ownId,
                       const uint8_t* payload, size_t payloadLength, uint8_t* out, size_t capacity, size_t* length);
