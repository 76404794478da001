// The systematic erasure code of one protected flow: its generator (maxN x
// maxK, identity on top, parity coefficients below) and the encode and
// decode operations on a block's symbols. Used under its block machine's
// lock.
//
// Encoding reads the sources where they lie (their request chains) and
// makes n - k parity symbols of 2 + M bytes in buffers of their own.
// Decoding takes the first k present symbols of a block, inverts their
// generator rows and rebuilds each missing source into a buffer with
// `headroom` free bytes in front of its datagram for the caller's header.
#pragma once

#include <cstdint>

#include "transport/fec/fec_region_coder.h"
#include "transport/fec/fec_symbol.h"
#include "core/status.h"

class GaloisField;
class GFMatrix;

class FecEncoder {
 public:
  // Fails (status) when maxN <= maxK, maxK is 0, headroom is no multiple of
  // 4, the field is missing or unusable, or the generator cannot be built.
  FecEncoder(uint32_t maxN, uint32_t maxK, const GaloisField* field, uint32_t headroom,
             FecKernel kernel = fecDefaultKernel());
  virtual ~FecEncoder();
  FecEncoder(const FecEncoder&) = delete;
  FecEncoder& operator=(const FecEncoder&) = delete;

  Status status() const { return status_; }
  uint32_t maxN() const { return maxN_; }
  uint32_t maxK() const { return maxK_; }
  uint32_t headroom() const { return headroom_; }
  const GFMatrix* generator() const { return generator_; }
  FecKernel kernel() const { return encodeCoder_.kernel(); }

  // Writes the n - k parity symbols of the k sources (each at most maxLength
  // bytes) into repairs: buffers of 2 + maxLength bytes from the fast heap,
  // index k + r. Needs 1 <= k <= maxK, n <= maxN, n > k, n - k <= maxN - maxK,
  // and maxLength + 2 within 16 bits. An allocation failure fails with the
  // parity made so far left in repairs for the caller to clear.
  Status encode(uint32_t n, uint32_t k, const FecSymbol* sources, uint32_t maxLength, FecSymbol* repairs);

  // Rebuilds the missing sources of a block from its slots (n of them,
  // indexed by position; n - k no more than maxN - maxK). Success without work when every source is present;
  // kStatusIncomplete, untraced, with fewer than k present symbols;
  // kStatusCheckFailed when a rebuilt length does not fit the block (a
  // corrupt block: nothing rebuilt is kept); kStatusFail otherwise.
  Status decode(FecSymbol* symbols, uint32_t n, uint32_t k);

 private:
  // The generator row that a block position stands for.
  uint32_t generatorRow(uint32_t position, uint32_t k) const { return position < k ? position : maxK_ + position - k; }

  uint32_t maxN_;
  uint32_t maxK_;
  uint32_t headroom_;
  // The inverse rows of the missing sources for a set of taken positions;
  // a block that loses the same positions as the one before reuses them.
  bool decodeReady(const uint8_t* taken, uint32_t k, uint8_t* lost, uint32_t* lostCount);

  const GaloisField* field_;
  GFMatrix* generator_ = nullptr;
  FecRegionCoder encodeCoder_;
  FecRegionCoder decodeCoder_;
  uint32_t decodeK_ = 0;  // 0: no decode prepared
  uint8_t decodeTaken_[255];
  uint8_t decodeLost_[255];
  uint32_t decodeLostCount_ = 0;
  Status status_ = kStatusFail;
};
