// RC4 for the legacy NTLM session security (key exchange of the session
// key, sealing of message signatures, the password-change blocks): the
// published key schedule and keystream over a 256-byte state and its two
// 8-bit indices. One implementation, used through the bare state or through
// Rc4Stream.
#pragma once

#include <cstdint>

#include "core/status.h"

struct Rc4State {
  uint8_t s[256];
  uint8_t i;
  uint8_t j;
};
// Keys the state; `keyLength` must not be 0.
void rc4Init(const uint8_t* key, uint32_t keyLength, Rc4State& state);
// XORs the next `count` keystream bytes over `bytes` in place.
void rc4Crypt(Rc4State& state, uint8_t* bytes, uint32_t count);

class Rc4Stream {
 public:
  Rc4Stream() = default;
  Rc4Stream(const Rc4Stream&) = delete;
  Rc4Stream& operator=(const Rc4Stream&) = delete;
  ~Rc4Stream();

  // Keys the stream (any earlier state is dropped); kStatusInvalidArg
  // without a key.
  Status init(const uint8_t* key, uint32_t keyLength);
  // Encrypts (or decrypts) `length` bytes, continuing the key stream; input
  // and output may be the same buffer. kStatusWrongState before init.
  Status crypt(const uint8_t* in, uint8_t* out, uint32_t length);
  bool keyed() const { return keyed_; }
  // Wipes the key schedule.
  void reset();

 private:
  Rc4State state_{};
  bool keyed_ = false;
};

// One-shot RC4 of `length` bytes under `key`.
Status rc4Apply(const uint8_t* key, uint32_t keyLength, const uint8_t* in, uint8_t* out, uint32_t length);
