// A cursor over a chain of request blocks: the transmit path cuts fragments
// out of a frame held in segments with it. A chain is a list of frames
// (nextFrame), each a list of segments (nextSegment); the cursor reads the
// bytes of every segment of a frame, then those of the next frame.
//
// Also the segment visitor that the frame checks use to walk a chain in the
// same order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/packet_queue.h"
#include "core/status.h"

struct HvxChainCursor {
  const RequestBlock* first;    // first entry of the chain
  uint32_t position;            // byte position of the cursor in the chain
  const RequestBlock* entry;    // current chain entry (a frame)
  const RequestBlock* segment;  // current segment of that entry
  uint32_t offset;              // offset in the current segment
};

// Each returns 0, kStatusInvalidArg for a missing cursor, chain or output, or
// kStatusMoreData when the chain ends before the bytes asked for (the cursor
// then stands at the chain's end).
Status hvxChainCursorInit(HvxChainCursor* cursor, const RequestBlock* chain, uint32_t position);
Status hvxChainCursorSeek(HvxChainCursor* cursor, uint32_t position);
Status hvxChainCursorRead(HvxChainCursor* cursor, uint8_t* out, uint32_t count);
// Restarts from the first entry when position lies behind the cursor.
Status hvxChainCursorReadAt(HvxChainCursor* cursor, uint32_t position, uint8_t* out, uint32_t count);

// Calls visit(data, length) for every segment of the chain in cursor order.
template <class Visit>
void hvxForEachChainSegment(const RequestBlock* chain, Visit&& visit) {
  for (const RequestBlock* entry = chain; entry; entry = entry->nextFrame) {
    for (const RequestBlock* segment = entry; segment; segment = segment->nextSegment) {
      if (segment->data && segment->length) visit(static_cast<const uint8_t*>(segment->data), size_t{segment->length});
    }
  }
}
