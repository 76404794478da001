#include "crypto/rc4.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace {

// The legacy library context and its fetched cipher, made once.
EVP_CIPHER* rc4Cipher() {
  static EVP_CIPHER* const cipher = [] {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    EVP_CIPHER* fetched = nullptr;
    if (context && OSSL_PROVIDER_load(context, "legacy")) fetched = EVP_CIPHER_fetch(context, "RC4", nullptr);
    ERR_clear_error();
    return fetched;
  }();
  return cipher;
}

}  // namespace

Rc4Stream::~Rc4Stream() { reset(); }

void Rc4Stream::reset() {
  if (context_) EVP_CIPHER_CTX_free(context_);  // clears the key schedule
  context_ = nullptr;
}

Status Rc4Stream::init(const uint8_t* key, uint32_t keyLength) {
  reset();
  EVP_CIPHER* cipher = rc4Cipher();
  if (!cipher) return kStatusNotSupported;
  if (!key || keyLength == 0) return kStatusInvalidArg;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (!context) return kStatusNoMemory;
  if (EVP_EncryptInit_ex2(context, cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(context, static_cast<int>(keyLength)) != 1 ||
      EVP_EncryptInit_ex2(context, nullptr, key, nullptr, nullptr) != 1) {
    EVP_CIPHER_CTX_free(context);
    ERR_clear_error();
    return kStatusFail;
  }
  context_ = context;
  return kStatusSuccess;
}

Status Rc4Stream::crypt(const uint8_t* in, uint8_t* out, uint32_t length) {
  if (!context_) return kStatusWrongState;
  if (length == 0) return kStatusSuccess;
  int written = 0;
  if (EVP_EncryptUpdate(context_, out, &written, in, static_cast<int>(length)) != 1 ||
      written != static_cast<int>(length)) {
    ERR_clear_error();
    return kStatusFail;
  }
  return kStatusSuccess;
}

Status rc4Apply(const uint8_t* key, uint32_t keyLength, const uint8_t* in, uint8_t* out, uint32_t length) {
  Rc4Stream stream;
  Status status = stream.init(key, keyLength);
  if (status != kStatusSuccess) return status;
  return stream.crypt(in, out, length);
}
