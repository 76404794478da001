#include "crypto/legacy_digest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "crypto/evp_algorithms.h"

namespace {

constexpr uint32_t rotateLeft32(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

uint32_t loadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void storeLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// --- MD4 ----------------------------------------------------------------------------

void md4Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = loadLe32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  auto f = [](uint32_t x1, uint32_t y, uint32_t z) { return (x1 & y) | (~x1 & z); };
  auto g = [](uint32_t x1, uint32_t y, uint32_t z) { return (x1 & y) | (x1 & z) | (y & z); };
  auto h = [](uint32_t x1, uint32_t y, uint32_t z) { return x1 ^ y ^ z; };
  static constexpr int kRound1Shift[4] = {3, 7, 11, 19};
  for (int i = 0; i < 16; ++i) {
    const uint32_t t = rotateLeft32(a + f(b, c, d) + x[i], kRound1Shift[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  static constexpr int kRound2Shift[4] = {3, 5, 9, 13};
  for (int i = 0; i < 16; ++i) {
    const int k = (i % 4) * 4 + i / 4;
    const uint32_t t = rotateLeft32(a + g(b, c, d) + x[k] + 0x5A827999u, kRound2Shift[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  static constexpr int kRound3Order[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  static constexpr int kRound3Shift[4] = {3, 9, 11, 15};
  for (int i = 0; i < 16; ++i) {
    const uint32_t t = rotateLeft32(a + h(b, c, d) + x[kRound3Order[i]] + 0x6ED9EBA1u, kRound3Shift[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  OPENSSL_cleanse(x, sizeof x);
}

// --- MD5 ----------------------------------------------------------------------------

constexpr uint32_t kMd5Sine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kMd5Shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void md5Transform(Md5Context* context) {
  uint32_t a = static_cast<uint32_t>(context->state[0]), b = static_cast<uint32_t>(context->state[1]),
           c = static_cast<uint32_t>(context->state[2]), d = static_cast<uint32_t>(context->state[3]);
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int k;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        k = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        k = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        k = (7 * i) % 16;
        break;
    }
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + rotateLeft32(a + f + kMd5Sine[i] + static_cast<uint32_t>(context->words[k]), kMd5Shift[round][i % 4]);
    a = t;
  }
  context->state[0] = static_cast<uint32_t>(context->state[0] + a);
  context->state[1] = static_cast<uint32_t>(context->state[1] + b);
  context->state[2] = static_cast<uint32_t>(context->state[2] + c);
  context->state[3] = static_cast<uint32_t>(context->state[3] + d);
  std::memset(context->words, 0, sizeof context->words);
  context->index = 0;
}

void md5PutByte(Md5Context* context, uint8_t byte) {
  context->words[context->index / 4] |= uint64_t{byte} << (8 * (context->index % 4));
  if (++context->index == 64) md5Transform(context);
}

}  // namespace

void md4Init(Md4Context* context) {
  std::memset(context, 0, sizeof *context);
  context->state[0] = 0x67452301u;
  context->state[1] = 0xefcdab89u;
  context->state[2] = 0x98badcfeu;
  context->state[3] = 0x10325476u;
}

void md4Update(Md4Context* context, const void* data, uint32_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  uint32_t used = (context->bitCount[0] >> 3) & 63;
  const uint32_t bits = length << 3;
  context->bitCount[0] += bits;
  if (context->bitCount[0] < bits) context->bitCount[1]++;
  context->bitCount[1] += length >> 29;
  while (length > 0) {
    const uint32_t take = length < 64 - used ? length : 64 - used;
    std::memcpy(context->block + used, in, take);
    used += take;
    in += take;
    length -= take;
    if (used == 64) {
      md4Transform(context->state, context->block);
      used = 0;
    }
  }
}

void md4Final(uint8_t digest[16], Md4Context* context) {
  uint8_t length[8];
  storeLe32(length, context->bitCount[0]);
  storeLe32(length + 4, context->bitCount[1]);
  const uint32_t used = (context->bitCount[0] >> 3) & 63;
  static const uint8_t kPadding[64] = {0x80};
  md4Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  md4Update(context, length, 8);
  for (int i = 0; i < 4; ++i) storeLe32(digest + 4 * i, context->state[i]);
  OPENSSL_cleanse(context, sizeof *context);
}

void md4HashWide(uint8_t digest[16], const void* data, uint32_t byteLength) {
  if (!digest) return;
  Md4Context context;
  md4Init(&context);
  md4Update(&context, data, byteLength);
  md4Final(digest, &context);
}

void md5Init(Md5Context* context) {
  std::memset(context, 0, sizeof *context);
  context->state[0] = 0x67452301u;
  context->state[1] = 0xefcdab89u;
  context->state[2] = 0x98badcfeu;
  context->state[3] = 0x10325476u;
}

void md5Update(Md5Context* context, const void* data, uint64_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  const uint64_t total = (context->bitCount[1] << 32 | (context->bitCount[0] & 0xFFFFFFFFu)) + (length << 3);
  context->bitCount[0] = total & 0xFFFFFFFFu;
  context->bitCount[1] = total >> 32;
  for (uint64_t i = 0; i < length; ++i) md5PutByte(context, in[i]);
}

void md5Final(uint8_t digest[16], Md5Context* context) {
  uint8_t length[8];
  storeLe32(length, static_cast<uint32_t>(context->bitCount[0]));
  storeLe32(length + 4, static_cast<uint32_t>(context->bitCount[1]));
  md5PutByte(context, 0x80);
  while (context->index != 56) md5PutByte(context, 0);
  for (uint8_t byte : length) md5PutByte(context, byte);
  for (int i = 0; i < 4; ++i) storeLe32(digest + 4 * i, static_cast<uint32_t>(context->state[i]));
  context->index = 0;
}

Status hmacMd5(const void* key, uint32_t keyLength, const void* data, uint32_t length, uint8_t digest[16]) {
  EVP_MAC* mac = Crypto::Provider::CoreCrypto::evpHmac();
  if (!mac || !digest || (!key && keyLength > 0) || (!data && length > 0)) return kStatusFail;
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  if (!context) return kStatusFail;
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("MD5"), 0),
                          OSSL_PARAM_construct_end()};
  static const unsigned char kEmptyKey[1] = {0};
  size_t written = 0;
  const bool ok =
      EVP_MAC_init(context, keyLength > 0 ? static_cast<const unsigned char*>(key) : kEmptyKey, keyLength, params) ==
          1 &&
      (length == 0 || EVP_MAC_update(context, static_cast<const unsigned char*>(data), length) == 1) &&
      EVP_MAC_final(context, digest, &written, 16) == 1 && written == 16;
  EVP_MAC_CTX_free(context);
  return ok ? kStatusSuccess : kStatusFail;
}
