#include "auth/engine/leap_core.h"

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/des.h"
#include "crypto/legacy_digest.h"

namespace leap_core {

void desOnce(const uint8_t key[7], const uint8_t challenge[8], uint8_t out[8]) {
  std::memcpy(out, challenge, 8);
  DesContext* des = desCreate(0);
  if (!des) {
    std::memset(out, 0, 8);
    return;
  }
  desSetKey(des, key);
  desEncryptBlock(des, out);
  desDestroy(des);  // wiped as it goes
}

void passwordHash(uint8_t out[16], const char16_t* password, uint32_t units) {
  Crypto::FixedSecret<512> bytes;
  if (units > 256) units = 256;
  for (uint32_t i = 0; i < units; ++i) {
    bytes.bytes[2 * i] = static_cast<uint8_t>(password[i]);
    bytes.bytes[2 * i + 1] = static_cast<uint8_t>(password[i] >> 8);
  }
  md4HashWide(out, bytes.bytes, units * 2);
}

uint32_t unitsOf(const char16_t* text) {
  uint32_t n = 0;
  while (text && text[n] && n < 256) ++n;
  return n;
}

}  // namespace leap_core

void leapChallengeResponse(const uint8_t challenge[8], const uint8_t hash[16], uint8_t response[24]) {
  Crypto::FixedSecret<21> key;
  std::memcpy(key.bytes, hash, 16);
  for (int i = 0; i < 3; ++i) leap_core::desOnce(key.bytes + 7 * i, challenge, response + 8 * i);
}

void leapNtChallengeResponse(const uint8_t challenge[8], const char16_t* password, uint8_t response[24]) {
  Crypto::FixedSecret<16> hash;
  leap_core::passwordHash(hash.bytes, password, leap_core::unitsOf(password));
  leapChallengeResponse(challenge, hash.bytes, response);
}

void leapHashNtPasswordHash(uint8_t out[16], const char16_t* password, uint32_t units) {
  Crypto::FixedSecret<16> hash;
  leap_core::passwordHash(hash.bytes, password, units);
  md4HashWide(out, hash.bytes, 16);
}

void leapSessionKey(uint8_t out[16], const uint8_t hashHash[16], const uint8_t apc[8], const uint8_t apr[24],
                    const uint8_t pc[8], const uint8_t pr[24]) {
  Md5Context md5;
  md5Init(&md5);
  md5Update(&md5, hashHash, 16);
  md5Update(&md5, apc, 8);
  md5Update(&md5, apr, 24);
  md5Update(&md5, pc, 8);
  md5Update(&md5, pr, 24);
  md5Final(out, &md5);
  OPENSSL_cleanse(&md5, sizeof md5);
}
