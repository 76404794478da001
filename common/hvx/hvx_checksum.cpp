#include "common/hvx/hvx_checksum.h"

#include <zlib.h>

#include <algorithm>

#include "common/hvx/hvx_chain_cursor.h"
#include "common/hvx/hvx_frame.h"

namespace {

// The longest run after which neither 32-bit sum can have overflowed,
// starting from reduced sums.
constexpr size_t kFletcherRun = 5792;

// One run of at most kFletcherRun bytes, 16 at a time: over a group of 16
// bytes sum2 grows by 16 x sum1 plus the bytes weighted 16, 15, ... 1, which
// the compiler turns into vector code; the sums equal the byte-by-byte ones
// at every group boundary, so the overflow bound holds.
void fletcherRun(uint32_t& s1, uint32_t& s2, const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    uint32_t sum = 0;
    uint32_t weighted = 0;
    for (uint32_t j = 0; j < 16; ++j) {
      sum += p[i + j];
      weighted += (16 - j) * p[i + j];
    }
    s2 += 16 * s1 + weighted;
    s1 += sum;
  }
  for (; i < n; ++i) {
    s1 += p[i];
    s2 += s1;
  }
}

}  // namespace

uint16_t fletcher16Update(uint16_t state, const uint8_t* data, size_t length) {
  uint32_t s1 = (state & 0xFFu) % 255;
  uint32_t s2 = (state >> 8) % 255;
  while (length > 0) {
    const size_t n = std::min(length, kFletcherRun);
    fletcherRun(s1, s2, data, n);
    s1 %= 255;
    s2 %= 255;
    data += n;
    length -= n;
  }
  return static_cast<uint16_t>(s2 << 8 | s1);
}

uint16_t hvxFrameChecksum(const uint8_t* frame, size_t length, const uint8_t* identity) {
  uint16_t state = frame ? fletcher16Update(0, frame, length) : 0;
  if (identity) state = fletcher16Update(state, identity, kHvxIdentityLength);
  return state;
}

uint16_t hvxFrameChecksumChain(const RequestBlock* chain, const uint8_t* identity) {
  uint16_t state = 0;
  hvxForEachChainSegment(chain, [&](const uint8_t* p, size_t n) { state = fletcher16Update(state, p, n); });
  if (identity) state = fletcher16Update(state, identity, kHvxIdentityLength);
  return state;
}

Status hvxRtCheckValue(uint32_t* out, const uint8_t* buffer, size_t length, uint32_t connectionId) {
  if (!out || (!buffer && length > 0)) return kStatusInvalidArg;
  uLong a = adler32_z(1, reinterpret_cast<const Bytef*>(&connectionId), sizeof connectionId);
  if (length > 0) a = adler32_z(a, buffer, length);
  *out = static_cast<uint32_t>(a);
  return kStatusSuccess;
}

Status hvxRtCheckValueChain(uint32_t* out, const RequestBlock* chain, uint32_t connectionId) {
  if (!out || !chain) return kStatusInvalidArg;
  uLong a = adler32_z(1, reinterpret_cast<const Bytef*>(&connectionId), sizeof connectionId);
  hvxForEachChainSegment(chain, [&](const uint8_t* p, size_t n) { a = adler32_z(a, p, n); });
  *out = static_cast<uint32_t>(a);
  return kStatusSuccess;
}
