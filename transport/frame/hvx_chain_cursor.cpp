#include "transport/frame/hvx_chain_cursor.h"

#include <algorithm>
#include <cstring>

namespace {

// Bytes left in the cursor's segment (a segment without data has none).
uint32_t chainCursorLeft(const HvxChainCursor* c) {
  if (!c->segment || !c->segment->data) return 0;
  return c->segment->length > c->offset ? c->segment->length - c->offset : 0;
}

// Moves to the next segment of the frame, else to the next frame; false at
// the end of the chain (the cursor then stays on the last segment).
bool chainCursorNextSegment(HvxChainCursor* c) {
  if (!c->segment) return false;
  if (c->segment->nextSegment) {
    c->segment = c->segment->nextSegment;
  } else if (c->entry->nextFrame) {
    c->entry = c->entry->nextFrame;
    c->segment = c->entry;
  } else {
    return false;
  }
  c->offset = 0;
  return true;
}

// Moves count bytes forward, copying them to out when it is given.
Status chainCursorAdvance(HvxChainCursor* c, uint8_t* out, uint32_t count) {
  while (count > 0) {
    const uint32_t left = chainCursorLeft(c);
    if (left == 0) {
      if (!chainCursorNextSegment(c)) return kStatusMoreData;
      continue;
    }
    const uint32_t n = std::min(left, count);
    if (out) {
      std::memcpy(out, c->segment->data + c->offset, n);
      out += n;
    }
    c->offset += n;
    c->position += n;
    count -= n;
  }
  return kStatusSuccess;
}

void chainCursorRewind(HvxChainCursor* c) {
  c->position = 0;
  c->entry = c->first;
  c->segment = c->first;
  c->offset = 0;
}

}  // namespace

Status hvxChainCursorInit(HvxChainCursor* cursor, const RequestBlock* chain, uint32_t position) {
  if (!cursor || !chain) return kStatusInvalidArg;
  cursor->first = chain;
  chainCursorRewind(cursor);
  return chainCursorAdvance(cursor, nullptr, position);
}

Status hvxChainCursorSeek(HvxChainCursor* cursor, uint32_t position) {
  if (!cursor || !cursor->first) return kStatusInvalidArg;
  if (position < cursor->position) chainCursorRewind(cursor);
  return chainCursorAdvance(cursor, nullptr, position - cursor->position);
}

Status hvxChainCursorRead(HvxChainCursor* cursor, uint8_t* out, uint32_t count) {
  if (!cursor || !cursor->first || (!out && count > 0)) return kStatusInvalidArg;
  return chainCursorAdvance(cursor, out, count);
}

Status hvxChainCursorReadAt(HvxChainCursor* cursor, uint32_t position, uint8_t* out, uint32_t count) {
  const Status s = hvxChainCursorSeek(cursor, position);
  if (failed(s)) return s;
  return hvxChainCursorRead(cursor, out, count);
}
