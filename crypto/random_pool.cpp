#include "crypto/random_pool.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "crypto/legacy_digest.h"
#include "core/platform_core.h"

namespace {

struct RandomPool {
  RtLock lock;
  bool initialised = false;
  uint8_t ring[kRandomPoolRingSize] = {};
  uint32_t fill = 0;
  uint32_t position = 0;
  uint8_t state[16] = {};
  uint32_t drawCounter = 0;
};

RandomPool& randomPool() {
  static RandomPool pool;
  return pool;
}

// MD5 over up to three pieces into `out`; the working context is wiped.
void poolDigest(uint8_t out[16], const void* a, uint32_t aLength, const void* b, uint32_t bLength, const void* c,
                uint32_t cLength) {
  Md5Context context;
  md5Init(&context);
  md5Update(&context, a, aLength);
  md5Update(&context, b, bLength);
  md5Update(&context, c, cLength);
  md5Final(out, &context);
  OPENSSL_cleanse(&context, sizeof context);
}

// Copies `count` ring bytes from index `start` on, continuing at index 0
// when `limit` is reached.
void copyRing(const RandomPool& pool, uint32_t start, uint32_t count, uint32_t limit, uint8_t* out) {
  const uint32_t first = start < limit ? std::min(count, limit - start) : 0;
  std::memcpy(out, pool.ring + start, first);
  std::memcpy(out + first, pool.ring, count - first);
}

}  // namespace

void randomPoolInit() {
  RandomPool& pool = randomPool();
  RtLockGuard guard(pool.lock);
  pool.initialised = true;
}

void randomPoolReset() {
  RandomPool& pool = randomPool();
  RtLockGuard guard(pool.lock);
  pool.initialised = false;
  OPENSSL_cleanse(pool.ring, sizeof pool.ring);
  OPENSSL_cleanse(pool.state, sizeof pool.state);
  pool.fill = 0;
  pool.position = 0;
  pool.drawCounter = 0;
}

RandomPoolLevels randomPoolLevels() {
  RandomPool& pool = randomPool();
  RtLockGuard guard(pool.lock);
  return RandomPoolLevels{pool.fill, pool.position};
}

void randomPoolAddEntropy(const void* bytes, uint32_t length) {
  if (!bytes || length == 0) return;
  RandomPool& pool = randomPool();
  RtLockGuard guard(pool.lock);
  // A draw that ends exactly at the fill leaves the position at 1023 once
  // the ring is full; an addition starts over at index 0 then.
  uint32_t p = pool.position % kRandomPoolRingSize;
  const uint64_t q = uint64_t{p} + length;
  if (q >= kRandomPoolRingSize) {
    pool.position = static_cast<uint32_t>(q % kRandomPoolRingSize);
    pool.fill = kRandomPoolRingSize;
  } else {
    pool.position = static_cast<uint32_t>(q);
    pool.fill = std::max(pool.fill, static_cast<uint32_t>(q));
  }
  const auto* in = static_cast<const uint8_t*>(bytes);
  uint8_t ringPart[16];
  for (uint32_t done = 0; done < length;) {
    const uint32_t k = std::min<uint32_t>(16, length - done);
    copyRing(pool, p, k, kRandomPoolRingSize, ringPart);
    poolDigest(pool.state, pool.state, sizeof pool.state, ringPart, k, in + done, k);
    for (uint32_t i = 0; i < k; ++i) {
      pool.ring[p] ^= pool.state[i];
      p = p + 1 < kRandomPoolRingSize ? p + 1 : 0;
    }
    done += k;
  }
  OPENSSL_cleanse(ringPart, sizeof ringPart);
}

void randomPoolGetBytes(void* buffer, uint32_t length) {
  if (!buffer || length == 0) return;
  RandomPool& pool = randomPool();
  RtLockGuard guard(pool.lock);
  uint32_t p = pool.position;
  const uint32_t f = pool.fill;
  const uint64_t q = uint64_t{p} + length;
  // While nothing was added the pool draws from index 0 and stays there.
  pool.position = f == 0 ? 0 : q <= f ? static_cast<uint32_t>(q) : static_cast<uint32_t>(q % f);

  auto* out = static_cast<uint8_t*>(buffer);
  uint8_t ringPart[8];
  uint8_t half[8];
  for (uint32_t done = 0; done < length;) {
    const uint32_t k = std::min<uint32_t>(8, length - done);
    if (f == 0) {
      std::memcpy(ringPart, pool.ring, k);
    } else {
      copyRing(pool, p, k, f, ringPart);
    }
    std::memcpy(half, pool.state + 8, sizeof half);
    poolDigest(pool.state, half, sizeof half, out, k, ringPart, k);
    for (uint32_t i = 0; i < k; ++i) {
      const uint32_t index = p < f ? p : 0;
      pool.ring[index] ^= pool.state[i];
      p = f == 0 ? 0 : index + 1;
      out[i] = pool.state[8 + i];
    }
    out += k;
    done += k;
  }
  uint8_t counter[4] = {static_cast<uint8_t>(pool.drawCounter), static_cast<uint8_t>(pool.drawCounter >> 8),
                        static_cast<uint8_t>(pool.drawCounter >> 16), static_cast<uint8_t>(pool.drawCounter >> 24)};
  uint8_t previous[16];
  std::memcpy(previous, pool.state, sizeof previous);
  poolDigest(pool.state, counter, sizeof counter, previous, sizeof previous, nullptr, 0);
  pool.drawCounter++;
  OPENSSL_cleanse(ringPart, sizeof ringPart);
  OPENSSL_cleanse(half, sizeof half);
  OPENSSL_cleanse(previous, sizeof previous);
}

uint8_t* md5Digest(const void* data, uint64_t length, uint8_t* output) {
  thread_local uint8_t threadDigest[16];
  uint8_t* out = output ? output : threadDigest;
  Md5Context context;
  md5Init(&context);
  md5Update(&context, data, length);
  md5Final(out, &context);
  OPENSSL_cleanse(&context, sizeof context);
  return out;
}
