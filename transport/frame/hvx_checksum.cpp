#include "transport/frame/hvx_checksum.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "transport/frame/hvx_chain_cursor.h"
#include "transport/frame/hvx_frame.h"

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

#if defined(__x86_64__)
// The same run, 32 bytes at a time with AVX2: per group of 32, sum1 grows by
// the bytes' sum (psadbw) and sum2 by 32 x sum1 plus the bytes weighted
// 32, 31, ... 1 (pmaddubsw, pmaddwd). The sums before each group are added
// up in a vector of their own and weighted by 32 at the end. Both sums are
// reduced once, after the groups (64-bit: no overflow within a run); the
// bytes after the last whole group go through the plain run.
__attribute__((target("avx2"))) void fletcherRunAvx2(uint32_t& s1, uint32_t& s2, const uint8_t* p, size_t n) {
  const size_t groups = n / 32;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  __m256i sums = zero;      // 4 x 64-bit: the bytes so far
  __m256i before = zero;    // 4 x 64-bit: the sums before each group, added up
  __m256i weighted = zero;  // 8 x 32-bit: the groups' weighted bytes
  for (size_t g = 0; g < groups; ++g) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * g));
    before = _mm256_add_epi64(before, sums);
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(bytes, zero));
    weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
  }
  alignas(32) uint64_t a[4];
  alignas(32) uint64_t b[4];
  alignas(32) uint32_t w[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(a), sums);
  _mm256_store_si256(reinterpret_cast<__m256i*>(b), before);
  _mm256_store_si256(reinterpret_cast<__m256i*>(w), weighted);
  const uint64_t total = a[0] + a[1] + a[2] + a[3];
  const uint64_t prior = b[0] + b[1] + b[2] + b[3];
  uint64_t weightedTotal = 0;
  for (const uint32_t v : w) weightedTotal += v;
  const uint64_t sum2 = s2 + 32ull * groups * s1 + 32ull * prior + weightedTotal;
  const uint64_t sum1 = s1 + total;
  s1 = static_cast<uint32_t>(sum1 % 255);
  s2 = static_cast<uint32_t>(sum2 % 255);
  fletcherRun(s1, s2, p + 32 * groups, n - 32 * groups);
}

const bool g_fletcherAvx2 = __builtin_cpu_supports("avx2");
#endif
std::atomic<bool> g_fletcherPlainForced{false};

}  // namespace

uint16_t fletcher16Update(uint16_t state, const uint8_t* data, size_t length) {
  uint32_t s1 = (state & 0xFFu) % 255;
  uint32_t s2 = (state >> 8) % 255;
  while (length > 0) {
    const size_t n = std::min(length, kFletcherRun);
#if defined(__x86_64__)
    if (g_fletcherAvx2 && !g_fletcherPlainForced.load(std::memory_order_relaxed)) {
      fletcherRunAvx2(s1, s2, data, n);
    } else {
      fletcherRun(s1, s2, data, n);
    }
#else
    fletcherRun(s1, s2, data, n);
#endif
    s1 %= 255;
    s2 %= 255;
    data += n;
    length -= n;
  }
  return static_cast<uint16_t>(s2 << 8 | s1);
}

void fletcher16ForcePlainRun(bool force) { g_fletcherPlainForced.store(force, std::memory_order_relaxed); }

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
