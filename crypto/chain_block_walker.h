// Presents a frame held as a chain of request blocks (linked by nextSegment,
// each with its data pointer and length) as a sequence of cipher blocks,
// copying only when it must: a run of whole cipher blocks inside one chain
// block at a 4-byte aligned address is handed out in place, in one piece; a
// cipher block that is unaligned or straddles chain blocks is gathered into
// a 64-byte bounce buffer and written back when the walk moves on.
//
//   chainWalkerInit(&walker, chain);
//   for (ChainBlockView* v = chainWalkerBegin(&walker, 16); v && v->available; ) {
//     transform(v->data, v->available);
//     chainWalkerAdvance(v, v->available);
//   }
//   chainWalkerEnd(&walker);
//   chainWalkerDestroy(&walker);
//
// The walker lives on the caller's stack, never allocates and takes no lock;
// the caller owns the chain for the whole walk.
#pragma once

#include <cstdint>

struct RequestBlock;

constexpr uint32_t kChainBounceSize = 64;

struct ChainBlockView {
  uint8_t bounce[kChainBounceSize];  // gathered copy of a block that cannot be handed out in place
  RequestBlock* block;               // chain block of the current position; null past the end
  uint32_t offset;                   // position within that chain block
  uint32_t blockSize;                // cipher block size, at most 64
  uint8_t* data;                     // the current bytes: in the chain block, or the bounce buffer
  uint32_t available;                // bytes at data: whole blocks in place, the gathered count when bounced
};

struct ChainBlockWalker {
  RequestBlock* chain;
  ChainBlockView view;
  bool active;
  uint32_t total;  // data bytes of the whole chain
};

void chainWalkerInit(ChainBlockWalker* walker, RequestBlock* chain);
// The view at offset 0, or null when a walk is active or blockSize is 0 or above 64.
ChainBlockView* chainWalkerBegin(ChainBlockWalker* walker, uint32_t blockSize);
// Writes a bounced block back, then moves forward by n bytes (one block when n is 0).
void chainWalkerAdvance(ChainBlockView* view, uint32_t n);
void chainWalkerEnd(ChainBlockWalker* walker);
void chainWalkerDestroy(ChainBlockWalker* walker);
