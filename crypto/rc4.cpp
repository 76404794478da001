#include "crypto/rc4.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

void rc4Init(const uint8_t* key, uint32_t keyLength, Rc4State& st) {
  for (uint32_t i = 0; i < 256; ++i) st.s[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + st.s[i] + key[i % keyLength]);
    std::swap(st.s[i], st.s[j]);
  }
  st.i = 0;
  st.j = 0;
}

void rc4Crypt(Rc4State& st, uint8_t* bytes, uint32_t count) {
  for (uint32_t n = 0; n < count; ++n) {
    st.i = static_cast<uint8_t>(st.i + 1);
    st.j = static_cast<uint8_t>(st.j + st.s[st.i]);
    std::swap(st.s[st.i], st.s[st.j]);
    bytes[n] ^= st.s[static_cast<uint8_t>(st.s[st.i] + st.s[st.j])];
  }
}

Rc4Stream::~Rc4Stream() { reset(); }

void Rc4Stream::reset() {
  OPENSSL_cleanse(&state_, sizeof state_);
  keyed_ = false;
}

Status Rc4Stream::init(const uint8_t* key, uint32_t keyLength) {
  reset();
  if (!key || keyLength == 0) return kStatusInvalidArg;
  rc4Init(key, keyLength, state_);
  keyed_ = true;
  return kStatusSuccess;
}

Status Rc4Stream::crypt(const uint8_t* in, uint8_t* out, uint32_t length) {
  if (!keyed_) return kStatusWrongState;
  if (length == 0) return kStatusSuccess;
  if (in != out) std::memmove(out, in, length);
  rc4Crypt(state_, out, length);
  return kStatusSuccess;
}

Status rc4Apply(const uint8_t* key, uint32_t keyLength, const uint8_t* in, uint8_t* out, uint32_t length) {
  Rc4Stream stream;
  Status status = stream.init(key, keyLength);
  if (status != kStatusSuccess) return status;
  return stream.crypt(in, out, length);
}
