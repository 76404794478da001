// Helpers of the forward-error-correction tests: the shared field, source
// symbols over the tests' own bytes, and request blocks in the fast heap
// that carry a symbol behind room for a frame header.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "transport/fec/fec_symbol.h"
#include "transport/fec/galois_field.h"
#include "core/heap.h"
#include "core/packet_queue.h"

namespace krv::testing {

using Bytes = std::vector<uint8_t>;

// Bytes the decoder leaves free in front of a rebuilt datagram, as the flow layer asks.
constexpr uint32_t kFecTestHeadroom = 8;

inline const GaloisField& fecField() {
  static const auto f = std::make_unique<GaloisField>();
  return *f;
}

// A source symbol over `bytes`, held in blocks of at most pieceLength bytes
// (pieces: the caller's, outliving the symbol).
inline FecSymbol fecSourceOver(Bytes& bytes, std::vector<RequestBlock>& pieces, size_t pieceLength = SIZE_MAX) {
  pieces.clear();
  pieces.reserve(bytes.size() / pieceLength + 1);
  size_t at = 0;
  do {
    RequestBlock b{};
    b.data = bytes.data() + at;
    b.length = static_cast<uint32_t>(std::min(pieceLength, bytes.size() - at));
    pieces.push_back(b);
    at += b.length;
  } while (at < bytes.size());
  for (size_t i = 0; i + 1 < pieces.size(); ++i) pieces[i].nextSegment = &pieces[i + 1];
  FecSymbol s{};
  s.present = 1;
  s.type = kFecSymbolData;
  s.segment = &pieces[0];
  s.segmentLength = static_cast<uint16_t>(pieces[0].length);
  s.length = static_cast<uint16_t>(bytes.size());
  s.data = bytes.data();
  return s;
}

// A fast-heap request block whose data holds `room` bytes, then `payload`.
inline RequestBlock* fecRequest(const uint8_t* payload, size_t length, size_t room) {
  auto* b = static_cast<RequestBlock*>(heapAlloc(fastHeap(), sizeof(RequestBlock) + room + length, 0));
  b->data = reinterpret_cast<uint8_t*>(b + 1);
  b->length = static_cast<uint32_t>(room + length);
  if (length) std::memcpy(b->data + room, payload, length);
  return b;
}

// The bytes of a symbol, following its pieces.
inline Bytes fecSymbolBytes(const FecSymbol& s) {
  Bytes out;
  fecForEachPiece(s, [&](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); });
  return out;
}

}  // namespace krv::testing
