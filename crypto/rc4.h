// RC4 stream state for the legacy NTLM session security (key exchange of
// the session key, sealing of message signatures). The cipher comes from
// OpenSSL's legacy provider, loaded into a library context of its own so
// the rest of the process keeps the default set.
#pragma once

#include <cstdint>

#include "runtime/core/status.h"

struct evp_cipher_ctx_st;

class Rc4Stream {
 public:
  Rc4Stream() = default;
  Rc4Stream(const Rc4Stream&) = delete;
  Rc4Stream& operator=(const Rc4Stream&) = delete;
  ~Rc4Stream();

  // Keys the stream (any earlier state is dropped). kStatusNotSupported when
  // the legacy provider is missing, kStatusNoMemory without a context.
  Status init(const uint8_t* key, uint32_t keyLength);
  // Encrypts (or decrypts) `length` bytes, continuing the key stream; input
  // and output may be the same buffer. kStatusWrongState before init.
  Status crypt(const uint8_t* in, uint8_t* out, uint32_t length);
  bool keyed() const { return context_ != nullptr; }
  void reset();

 private:
  evp_cipher_ctx_st* context_ = nullptr;
};

// One-shot RC4 of `length` bytes under `key`.
Status rc4Apply(const uint8_t* key, uint32_t keyLength, const uint8_t* in, uint8_t* out, uint32_t length);
