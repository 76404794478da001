// The cheap first look at every datagram that arrives on an engine socket:
// does it hold a frame whose header can be read at all, and which connection
// id does it name. Nothing is converted or changed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

struct RequestBlock;

// Which counter a refused datagram counts against.
enum class HvxHeaderErrorKind : uint8_t {
  kNone,
  kHeader,    // header errors
  kRealTime,  // real-time header errors
};

// Which end receives: every frame a client sends carries kHvxFlagClient, so
// a client refuses frames with it and a server (the test gateway) frames
// without it.
enum class HvxFrameReceiver : uint8_t { kClient, kServer };

// On success *id is the destination connection id as stored (0 for Sync and
// Echo frames, which name none). Refusals return kStatusHvxMalformedFrame
// with the counter in *error: a datagram shorter than 3 bytes or than its
// length field; a real-time frame whose extension walk fails; any other frame
// shorter than 20 bytes, with a flag at or above 0x2000 or flag 0x0001 not as
// the receiver expects it, of a
// type without a header here (82, 84, outside 73 to 85), or shorter than its
// type's header (Sync/Established 104 with byte 24 = 104, Fragment more than
// 28, Data 20 or 24, Mortis/PostMortem/Abort 36 with byte 24 = 36, Echo 64
// with byte 20 = 64, type 83 40 bytes).
Status hvxPeekFrameConnectionId(const uint8_t* frame, size_t length, uint32_t* id, HvxHeaderErrorKind* error,
                                HvxFrameReceiver receiver = HvxFrameReceiver::kClient);

// The same on a receive block, which must hold its datagram in one segment
// (others: kStatusHvxMalformedFrame, no counter).
Status hvxPeekFrameConnectionId(const RequestBlock* block, uint32_t* id, HvxHeaderErrorKind* error,
                                HvxFrameReceiver receiver = HvxFrameReceiver::kClient);
