// The LEAP computations (the MS-CHAP challenge response both ends use) and
// the per-binding values of the LEAP and SecurID PAP methods.
//
// Every intermediate that depends on the password is wiped before the
// functions return.
#pragma once

#include <cstdint>

#include "crypto/wiped_buffer.h"

// response = DES(hash[0..6], challenge) || DES(hash[7..13], challenge) ||
// DES(hash[14..15] + five zero bytes, challenge).
void leapChallengeResponse(const uint8_t challenge[8], const uint8_t hash[16], uint8_t response[24]);
// The response from a zero-terminated UTF-16 password (its MD4 hash first).
void leapNtChallengeResponse(const uint8_t challenge[8], const char16_t* password, uint8_t response[24]);
// MD4 of the MD4 of the password's `units` UTF-16 units.
void leapHashNtPasswordHash(uint8_t out[16], const char16_t* password, uint32_t units);
// MD5(hash hash || APC || APR || PC || PR).
void leapSessionKey(uint8_t out[16], const uint8_t hashHash[16], const uint8_t apc[8], const uint8_t apr[24],
                    const uint8_t pc[8], const uint8_t pr[24]);

// The values of the binding's LEAP exchange and the last SecurID text sent.
struct UserMethodValues {
  Crypto::FixedSecret<8> leapServerChallenge;    // PC
  Crypto::FixedSecret<24> leapClientResponse;    // PR
  Crypto::FixedSecret<8> leapClientChallenge;    // APC
  Crypto::FixedSecret<24> leapServerResponse;    // APR as expected
  Crypto::FixedSecret<16> leapHashHash;
  Crypto::FixedSecret<16> leapSessionKey;
  // The SecurID passcode text last sent (UTF-8, no terminator); `hasText`
  // is false once it has been freed.
  Crypto::GrowableSecret<uint8_t, 64> securIdText;
  bool hasSecurIdText = false;
  void setSecurIdText(const uint8_t* text, uint64_t length) {
    hasSecurIdText = securIdText.assign(text, length);
  }
  void freeSecurIdText() {
    securIdText.assign(nullptr, 0);
    hasSecurIdText = false;
  }
};
