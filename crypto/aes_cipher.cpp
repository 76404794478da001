#include "crypto/aes_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <new>

namespace Crypto {

namespace {

class EvpAesCipher final : public AESCipher {
 public:
  explicit EvpAesCipher(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  ~EvpAesCipher() override { EVP_CIPHER_CTX_free(ctx_); }

  Status process(uint8_t* buffer, uint32_t length) override {
    if (!ctx_) return kStatusInvalidArg;
    if (length % 16 != 0 || (length > 0 && !buffer)) return kStatusFail;
    int out = 0, fin = 0;
    if (length > 0 && EVP_CipherUpdate(ctx_, buffer, &out, buffer, static_cast<int>(length)) != 1) {
      return kStatusFail;
    }
    uint8_t tail[16];
    if (EVP_CipherFinal_ex(ctx_, tail, &fin) != 1 || fin != 0 || static_cast<uint32_t>(out) != length) {
      return kStatusFail;
    }
    return kStatusSuccess;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

}  // namespace

AESCipher::Config& AESCipher::Config::setKey(Config& config, const uint8_t* key, uint32_t length) {
  config.key = key;
  config.keyLength = length;
  config.keySize = length == 16 ? 1 : length == 24 ? 2 : length == 32 ? 3 : 0;
  return config;
}

AESCipher::Config& AESCipher::Config::setIV(Config& config, const uint8_t* iv, uint32_t length) {
  config.iv = iv;
  config.ivLength = length;
  return config;
}

AESCipher* AESCipher::create(const Config& config, uint32_t direction) {
  if (!config.key || !config.iv || config.keySize == 0 || config.mode == 0) return nullptr;
  if (config.mode != kModeCbcNoPadding || config.ivLength != 16 || config.provider != 0) return nullptr;
  const EVP_CIPHER* cipher = config.keySize == 1   ? EVP_aes_128_cbc()
                             : config.keySize == 2 ? EVP_aes_192_cbc()
                             : config.keySize == 3 ? EVP_aes_256_cbc()
                                                   : nullptr;
  const uint32_t expected = config.keySize == 1 ? 16 : config.keySize == 2 ? 24 : 32;
  if (!cipher || config.keyLength != expected) return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, config.key, config.iv, direction == kEncrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  auto* object = new (std::nothrow) EvpAesCipher(ctx);
  if (!object) EVP_CIPHER_CTX_free(ctx);
  return object;
}

}  // namespace Crypto
