// The symbols of the erasure code. A block of k source datagrams and n - k
// parity symbols: each coded source is its length (two bytes, low byte
// first), its bytes, then zeros up to 2 + M, M the largest source length of
// the block; a parity symbol is the same linear combination of every byte
// position of the coded sources, 2 + M bytes long.
//
// FecHeader travels with each symbol between the block machine and the flow
// layer, which maps it to and from the wire. FecSymbol is one slot of a
// block: its bytes stay in the request blocks that carried them (one
// reference held by the slot), or in a buffer of its own for parity made by
// encoding and for rebuilt sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include <algorithm>

#include "core/packet_queue.h"
#include "core/status.h"

struct FecHeader {
  uint64_t sequence;  // frame sequence number of the frame that carried the symbol
  uint32_t blockId;   // the first block of a flow is 1
  uint8_t n;          // symbols in the block
  uint8_t k;          // sources in the block
  uint8_t index;      // 0..k-1 sources, k..n-1 parity
};

enum FecSymbolType : uint32_t {
  kFecSymbolEmpty = 1,
  kFecSymbolData = 2,
  kFecSymbolDataCombined = 3,    // data carried in a combined frame
  kFecSymbolParity = 4,
  kFecSymbolParityCombined = 5,  // parity carried in a combined frame
};

inline bool fecIsDataType(uint32_t type) { return type == kFecSymbolData || type == kFecSymbolDataCombined; }
inline bool fecIsParityType(uint32_t type) { return type == kFecSymbolParity || type == kFecSymbolParityCombined; }

struct FecSymbol {
  uint8_t present;   // the slot holds a received or rebuilt symbol
  uint8_t taken;     // handed out (a parity to the sender, a source to the receiver)
  uint8_t index;
  uint32_t type;     // FecSymbolType
  RequestBlock* request;         // holds the bytes; the slot owns one reference on its chain
  const RequestBlock* segment;   // the block whose data holds the first byte
  uint16_t segmentLength;        // bytes of the symbol in that block from data on
  uint16_t length;               // a source: the datagram's length; a parity: its full length
  uint8_t* data;                 // the first byte
  void* buffer;                  // a heap block owned by the slot instead of a request
};

// Calls visit(bytes, count) for each contiguous piece of the symbol's
// `length` bytes: the first segment from data, then the following segments of
// its frame. Never reads past a segment; a chain shorter than the symbol ends
// the walk early.
template <class Visit>
void fecForEachPiece(const FecSymbol& s, Visit&& visit) {
  size_t left = s.length;
  if (left == 0 || !s.data) return;
  const size_t first = std::min<size_t>(left, s.segmentLength);
  if (first) visit(static_cast<const uint8_t*>(s.data), first);
  left -= first;
  for (const RequestBlock* b = s.segment ? s.segment->nextSegment : nullptr; b && left > 0; b = b->nextSegment) {
    if (!b->data || b->length == 0) continue;
    const size_t n = std::min<size_t>(left, b->length);
    visit(static_cast<const uint8_t*>(b->data), n);
    left -= n;
  }
}

// Drops one reference on each block of a request's chain (the reference a
// slot, an output or a delivered datagram holds).
void fecReleaseRequest(RequestBlock* request);
// Adds one reference on each block of the chain; false when one could not
// be taken (those taken are dropped again).
bool fecAddRefRequest(RequestBlock* request);

// Releases what the slot holds (its request's references, its buffer) and
// empties it.
void fecClearSymbol(FecSymbol* s);
