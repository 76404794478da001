#include "common/fec/fec_encoder.h"

#include <algorithm>

#include "common/fec/fec_trace.h"
#include "common/fec/galois_field.h"
#include "common/fec/gf_matrix.h"
#include "runtime/core/heap.h"

namespace {

constexpr char kEncoderUnit[] = "common/fec/encoder";
constexpr uint32_t kEncoderMaxSymbolLength = 0xFFFF;
constexpr uint32_t kEncoderMaxOutputs = 255;

Status encoderFail(uint32_t line) {
  fecTrace(kEncoderUnit, line);
  return kStatusFail;
}

// Feeds the coded form of a symbol at `position` of its block to the coder:
// a source is its length (two bytes, low first) and its bytes; a parity its
// own bytes. Bytes beyond the symbol are zero and need no feeding; nothing
// beyond `limit` coded bytes is fed.
void encoderFeed(FecRegionCoder& coder, uint32_t source, const FecSymbol& s, bool isSource, uint8_t* const* outputs,
                 size_t limit) {
  size_t offset = 0;
  auto feed = [&](const uint8_t* bytes, size_t length) {
    const size_t n = std::min(length, limit - std::min(limit, offset));
    coder.accumulate(source, bytes, n, outputs, offset);
    offset += length;
  };
  if (isSource) {
    const uint8_t lengthBytes[2] = {static_cast<uint8_t>(s.length), static_cast<uint8_t>(s.length >> 8)};
    feed(lengthBytes, sizeof lengthBytes);
  }
  fecForEachPiece(s, feed);
}

}  // namespace

FecEncoder::FecEncoder(uint32_t maxN, uint32_t maxK, const GaloisField* field, uint32_t headroom, FecKernel kernel)
    : maxN_(maxN),
      maxK_(maxK),
      headroom_(headroom),
      field_(field),
      coder_(field, kernel, std::max(maxN > maxK ? maxN - maxK : 1, maxK), maxK) {
  if (maxK == 0 || maxN <= maxK || maxN > kEncoderMaxOutputs || headroom % 4 != 0 || !field ||
      failed(field->status())) {
    encoderFail(__LINE__);
    return;
  }
  generator_ = heapNew<GFMatrix>(utilityHeap(), 0, static_cast<uint8_t>(maxN), static_cast<uint8_t>(maxK), field);
  if (!generator_ || failed(generator_->makeSystematic()) || failed(coder_.status())) {
    encoderFail(__LINE__);
    return;
  }
  status_ = kStatusSuccess;
}

FecEncoder::~FecEncoder() {
  status_ = kStatusFail;
  heapDelete(generator_);
}

Status FecEncoder::encode(uint32_t n, uint32_t k, const FecSymbol* sources, uint32_t maxLength, FecSymbol* repairs) {
  if (failed(status_) || !sources || !repairs || k < 1 || k > maxK_ || n > maxN_ || n <= k ||
      n - k > maxN_ - maxK_ || maxLength + 2 > kEncoderMaxSymbolLength) {
    return encoderFail(__LINE__);
  }
  for (uint32_t j = 0; j < k; ++j) {
    if (sources[j].length > maxLength) return encoderFail(__LINE__);
  }
  const uint32_t parity = n - k;
  if (failed(coder_.prepare(generator_->row(maxK_), parity, k, maxK_))) return encoderFail(__LINE__);

  const uint32_t length = maxLength + 2;
  uint8_t* outputs[kEncoderMaxOutputs];
  for (uint32_t r = 0; r < parity; ++r) {
    auto* buffer = static_cast<uint8_t*>(heapAlloc(fastHeap(), length, 0));
    if (!buffer) return encoderFail(__LINE__);
    FecSymbol& p = repairs[r];
    p = FecSymbol{};
    p.present = 1;
    p.index = static_cast<uint8_t>(k + r);
    p.type = kFecSymbolParity;
    p.length = static_cast<uint16_t>(length);
    p.segmentLength = static_cast<uint16_t>(length);
    p.data = buffer;
    p.buffer = buffer;
    outputs[r] = buffer;
  }
  for (uint32_t j = 0; j < k; ++j) encoderFeed(coder_, j, sources[j], true, outputs, length);
  return kStatusSuccess;
}

Status FecEncoder::decode(FecSymbol* symbols, uint32_t n, uint32_t k) {
  // A block with more parity positions than the generator has parity rows
  // would name rows it does not have.
  if (failed(status_) || !symbols || k < 1 || k > maxK_ || n < 1 || n > maxN_ || (n > k && n - k > maxN_ - maxK_)) {
    return encoderFail(__LINE__);
  }

  // The first k present symbols in index order; M' the longest coded one.
  uint8_t taken[kEncoderMaxOutputs];
  uint32_t count = 0;
  uint32_t longest = 0;
  bool missing = false;
  for (uint32_t i = 0; i < n && count < k; ++i) {
    const FecSymbol& s = symbols[i];
    if (!s.present || s.type == kFecSymbolEmpty) continue;
    taken[count++] = static_cast<uint8_t>(i);
    longest = std::max<uint32_t>(longest, i < k ? s.length + 2u : s.length);
    missing = missing || i >= k;
  }
  if (count < k) return kStatusIncomplete;
  if (!missing) return kStatusSuccess;
  if (longest < 2) {
    fecTrace(kEncoderUnit, __LINE__);  // parity too short to hold even the length: a corrupt block
    return kStatusCheckFailed;
  }

  GFMatrix matrix(static_cast<uint8_t>(k), static_cast<uint8_t>(k), field_);
  if (failed(matrix.status())) return encoderFail(__LINE__);
  for (uint32_t t = 0; t < k; ++t) {
    std::copy_n(generator_->row(generatorRow(taken[t], k)), k, matrix.elements() + t * k);
  }
  if (failed(matrix.invert(k))) return encoderFail(__LINE__);

  // The inverse's rows of the missing sources, moved up in place (each row
  // moves to a lower or the same position).
  uint8_t lost[kEncoderMaxOutputs];
  uint32_t lostCount = 0;
  for (uint32_t m = 0; m < k; ++m) {
    if (symbols[m].present && symbols[m].type != kFecSymbolEmpty) continue;
    std::copy_n(matrix.row(m), k, matrix.elements() + lostCount * k);
    lost[lostCount++] = static_cast<uint8_t>(m);
  }
  if (failed(coder_.prepare(matrix.elements(), lostCount, k, k))) return encoderFail(__LINE__);

  uint8_t* buffers[kEncoderMaxOutputs];
  uint8_t* outputs[kEncoderMaxOutputs];
  for (uint32_t t = 0; t < lostCount; ++t) {
    buffers[t] = static_cast<uint8_t*>(heapAlloc(fastHeap(), uint64_t{headroom_} + 2 + longest, 0));
    if (!buffers[t]) {
      for (uint32_t u = 0; u < t; ++u) heapFree(buffers[u]);
      return encoderFail(__LINE__);
    }
    outputs[t] = buffers[t] + headroom_ + 2;
  }
  for (uint32_t t = 0; t < k; ++t) encoderFeed(coder_, t, symbols[taken[t]], taken[t] < k, outputs, longest);

  for (uint32_t t = 0; t < lostCount; ++t) {
    const uint32_t length = outputs[t][0] | uint32_t{outputs[t][1]} << 8;
    if (length + 2 > longest) {
      for (uint32_t u = 0; u < lostCount; ++u) heapFree(buffers[u]);
      fecTrace(kEncoderUnit, __LINE__);
      return kStatusCheckFailed;
    }
  }
  for (uint32_t t = 0; t < lostCount; ++t) {
    FecSymbol& s = symbols[lost[t]];
    fecClearSymbol(&s);
    s.present = 1;
    s.index = lost[t];
    s.type = kFecSymbolData;
    s.length = static_cast<uint16_t>(outputs[t][0] | outputs[t][1] << 8);
    s.segmentLength = s.length;
    s.data = outputs[t] + 2;
    s.buffer = buffers[t];
  }
  return kStatusSuccess;
}
