#include "transport/fec/fec_encoder.h"

#include <algorithm>
#include <cstring>

#include "transport/fec/fec_trace.h"
#include "transport/fec/galois_field.h"
#include "transport/fec/gf_matrix.h"
#include "core/heap.h"

namespace {

constexpr char kEncoderUnit[] = "transport/fec/encoder";
constexpr uint32_t kEncoderMaxSymbolLength = 0xFFFF;
constexpr uint32_t kEncoderMaxOutputs = 255;

Status encoderFail(uint32_t line) {
  fecTrace(kEncoderUnit, line);
  return kStatusFail;
}

// Runs the coded forms of k symbols through the coder into outputs of
// `limit` bytes. A source's coded form is its length (two bytes, low first)
// then its bytes; a parity's its own bytes; bytes beyond a symbol are zero
// and nothing beyond `limit` is read. Coded bytes from offset 2 that every
// symbol holds in its first piece are combined in one pass; the rest of the
// outputs is zeroed and the remaining bytes (the length bytes, the tails and
// any further pieces) are accumulated symbol by symbol.
void encoderRun(FecRegionCoder& coder, const FecSymbol* const* symbols, const bool* isSource, uint32_t k,
                uint8_t* const* outputs, uint32_t rows, size_t limit) {
  constexpr size_t kLengthBytes = 2;
  if (k == 0) return;
  const uint8_t* starts[kEncoderMaxOutputs];
  size_t common = limit - kLengthBytes;
  for (uint32_t t = 0; t < k; ++t) {
    const FecSymbol& s = *symbols[t];
    const size_t first = s.data ? std::min<size_t>(s.segmentLength, s.length) : 0;
    const size_t held = isSource[t] ? first : (first > kLengthBytes ? first - kLengthBytes : 0);
    starts[t] = isSource[t] ? s.data : s.data + std::min(first, kLengthBytes);
    common = std::min(common, held);
  }
  coder.combine(starts, common, outputs, kLengthBytes);
  for (uint32_t r = 0; r < rows; ++r) {
    std::memset(outputs[r], 0, kLengthBytes);
    std::memset(outputs[r] + kLengthBytes + common, 0, limit - kLengthBytes - common);
  }

  const size_t skipFrom = kLengthBytes;
  const size_t skipTo = kLengthBytes + common;
  for (uint32_t t = 0; t < k; ++t) {
    size_t offset = 0;
    // Feeds coded bytes [offset, offset + length) less the combined range.
    auto feed = [&](const uint8_t* bytes, size_t length) {
      const size_t end = std::min(offset + length, limit);
      for (size_t from = offset; from < end;) {
        if (from >= skipFrom && from < skipTo) {
          from = skipTo;
          continue;
        }
        const size_t to = from < skipFrom ? std::min(end, skipFrom) : end;
        coder.accumulate(t, bytes + (from - offset), to - from, outputs, from);
        from = to;
      }
      offset += length;
    };
    if (isSource[t]) {
      const uint8_t lengthBytes[kLengthBytes] = {static_cast<uint8_t>(symbols[t]->length),
                                                 static_cast<uint8_t>(symbols[t]->length >> 8)};
      feed(lengthBytes, kLengthBytes);
    }
    fecForEachPiece(*symbols[t], feed);
  }
}

}  // namespace

FecEncoder::FecEncoder(uint32_t maxN, uint32_t maxK, const GaloisField* field, uint32_t headroom, FecKernel kernel)
    : maxN_(maxN),
      maxK_(maxK),
      headroom_(headroom),
      field_(field),
      encodeCoder_(field, kernel, maxN > maxK ? maxN - maxK : 1, maxK),
      decodeCoder_(field, kernel, maxK, maxK) {
  if (maxK == 0 || maxN <= maxK || maxN > kEncoderMaxOutputs || headroom % 4 != 0 || !field ||
      failed(field->status())) {
    encoderFail(__LINE__);
    return;
  }
  generator_ = heapNew<GFMatrix>(utilityHeap(), 0, static_cast<uint8_t>(maxN), static_cast<uint8_t>(maxK), field);
  if (!generator_ || failed(generator_->makeSystematic()) || failed(encodeCoder_.status()) ||
      failed(decodeCoder_.status())) {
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
  if (failed(encodeCoder_.prepare(generator_->row(maxK_), parity, k, maxK_))) return encoderFail(__LINE__);

  const uint32_t length = maxLength + 2;
  uint8_t* outputs[kEncoderMaxOutputs];
  for (uint32_t r = 0; r < parity; ++r) {
    auto* buffer = static_cast<uint8_t*>(heapAlloc(fastHeap(), length, kHeapNoZero));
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
  const FecSymbol* inputs[kEncoderMaxOutputs];
  bool isSource[kEncoderMaxOutputs];
  for (uint32_t j = 0; j < k; ++j) {
    inputs[j] = &sources[j];
    isSource[j] = true;
  }
  encoderRun(encodeCoder_, inputs, isSource, k, outputs, parity, length);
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

  uint8_t lost[kEncoderMaxOutputs];
  uint32_t lostCount = 0;
  if (!decodeReady(taken, k, lost, &lostCount)) return encoderFail(__LINE__);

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
  const FecSymbol* inputs[kEncoderMaxOutputs];
  bool isSource[kEncoderMaxOutputs];
  for (uint32_t t = 0; t < k; ++t) {
    inputs[t] = &symbols[taken[t]];
    isSource[t] = taken[t] < k;
  }
  encoderRun(decodeCoder_, inputs, isSource, k, outputs, lostCount, longest);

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

bool FecEncoder::decodeReady(const uint8_t* taken, uint32_t k, uint8_t* lost, uint32_t* lostCount) {
  if (decodeK_ != k || std::memcmp(decodeTaken_, taken, k) != 0) {
    decodeK_ = 0;
    GFMatrix matrix(static_cast<uint8_t>(k), static_cast<uint8_t>(k), field_);
    if (failed(matrix.status())) return false;
    for (uint32_t t = 0; t < k; ++t) {
      std::copy_n(generator_->row(generatorRow(taken[t], k)), k, matrix.elements() + t * k);
    }
    if (failed(matrix.invert(k))) return false;
    // The inverse's rows of the missing sources (the sources not taken),
    // moved up in place: each row moves to a lower or the same position.
    uint32_t count = 0;
    for (uint32_t m = 0, t = 0; m < k; ++m) {
      if (t < k && taken[t] == m) {
        ++t;
        continue;
      }
      std::copy_n(matrix.row(m), k, matrix.elements() + count * k);
      decodeLost_[count++] = static_cast<uint8_t>(m);
    }
    if (failed(decodeCoder_.prepare(matrix.elements(), count, k, k))) return false;
    std::memcpy(decodeTaken_, taken, k);
    decodeLostCount_ = count;
    decodeK_ = k;
  }
  std::memcpy(lost, decodeLost_, decodeLostCount_);
  *lostCount = decodeLostCount_;
  return true;
}
