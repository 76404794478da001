#include "auth/supplicant/eap_random.h"

#include <cstring>

#include "auth/supplicant/eap_crypto.h"
#include "auth/supplicant/eap_support.h"
#include "auth/supplicant/supplicant_os.h"

namespace {

constexpr uint32_t kCrc32Reflected = 0xEDB88320u;

struct EapRandomPool {
  uint32_t pool[32] = {};
  uint32_t rotate = 0;
  uint32_t position = 0;
  uint32_t entropy = 0;
  // The extraction key: nothing in this system fills it, so it keeps this
  // value (the pool output is always XORed with the two other sources).
  uint8_t key[20] = {};
  EapRandomSources sources;
  EapRandomCounts counts;
};

EapRandomPool& randomPool() {
  static EapRandomPool p;
  return p;
}

uint32_t randomTwist(uint32_t i) {
  uint32_t v = 0;
  if (i & 1) v ^= kCrc32Reflected >> 2;
  if (i & 2) v ^= kCrc32Reflected >> 1;
  if (i & 4) v ^= kCrc32Reflected;
  return v;
}

void randomExtract(uint8_t out[16]) {
  EapRandomPool& p = randomPool();
  ++p.counts.extractions;
  uint8_t hash[20];
  hmac_sha1(p.key, sizeof p.key, reinterpret_cast<const uint8_t*>(p.pool), sizeof p.pool, hash);
  random_mix_pool(hash, sizeof hash);
  uint32_t words[16];
  for (uint32_t i = 0; i < 16; ++i) words[i] = p.pool[(p.position - i) & 31];
  hmac_sha1(p.key, sizeof p.key, reinterpret_cast<const uint8_t*>(words), sizeof words, hash);
  for (int i = 0; i < 4; ++i) hash[i] ^= hash[16 + i];
  std::memcpy(out, hash, 16);
  forced_memzero(hash, sizeof hash);
  forced_memzero(words, sizeof words);
}

}  // namespace

void random_mix_pool(const uint8_t* bytes, size_t length) {
  EapRandomPool& p = randomPool();
  wpa_hexdump_secret(kMsgExcessive, "random_mix_pool", bytes, length);
  for (size_t i = 0; i < length; ++i) {
    const uint32_t r = p.rotate & 31;
    uint32_t w = r ? (static_cast<uint32_t>(bytes[i]) << r | static_cast<uint32_t>(bytes[i]) >> (32 - r))
                   : bytes[i];
    p.rotate += p.position ? 7 : 14;
    p.position = (p.position - 1) & 31;
    const uint32_t q = p.position;
    w ^= p.pool[q] ^ p.pool[(q + 26) & 31] ^ p.pool[(q + 20) & 31] ^ p.pool[(q + 14) & 31] ^ p.pool[(q + 7) & 31] ^
         p.pool[(q + 1) & 31];
    p.pool[q] = (w >> 3) ^ randomTwist(w & 7);
  }
}

int random_get_bytes(uint8_t* buffer, size_t length) {
  EapRandomPool& p = randomPool();
  eap_debug_print(kMsgMsgdump, "Get randomness: len=%u entropy=%u", static_cast<unsigned>(length), p.entropy);
  const int osResult = p.sources.os ? p.sources.os(buffer, length) : os_get_random(buffer, length);
  wpa_hexdump_secret(kMsgExcessive, "random from os_get_random", buffer, length);
  uint8_t slice[16];
  for (size_t at = 0; at < length; at += 16) {
    randomExtract(slice);
    const size_t n = length - at < 16 ? length - at : 16;
    for (size_t i = 0; i < n; ++i) buffer[at + i] ^= slice[i];
  }
  for (size_t at = 0; at < length; at += 16) {
    ++p.counts.cryptoRequests;
    const int got = p.sources.crypto ? p.sources.crypto(slice, 16) : crypto_get_random(slice, 16);
    if (got != 0) {
      eap_debug_print(kMsgError, "random: No entropy available for generating strong random bytes");
      forced_memzero(slice, sizeof slice);
      return -1;
    }
    const size_t n = length - at < 16 ? length - at : 16;
    for (size_t i = 0; i < n; ++i) buffer[at + i] ^= slice[i];
  }
  forced_memzero(slice, sizeof slice);
  wpa_hexdump_secret(kMsgExcessive, "mixed random", buffer, length);
  p.entropy = length > p.entropy ? 0 : p.entropy - static_cast<uint32_t>(length);
  return osResult;
}

void eap_random_set_sources(const EapRandomSources& sources) { randomPool().sources = sources; }

void eap_random_reset_pool() {
  EapRandomSources sources = randomPool().sources;
  randomPool() = EapRandomPool{};
  randomPool().sources = sources;
}

EapRandomCounts eap_random_counts() { return randomPool().counts; }
