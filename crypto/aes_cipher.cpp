#include "crypto/aes_cipher.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/aes_cipher_impl.h"

namespace Crypto {

AESCipher::Config& AESCipher::Config::setKey(const uint8_t* bytes, uint64_t length) {
  const uint32_t code = length == 16 ? 1 : length == 24 ? 2 : length == 32 ? 3 : 0;
  keySizeCode = code;
  if (code != 0) {
    key = bytes;
    keyLength = length;
  }
  return *this;
}

AESCipher::Config& AESCipher::Config::setIV(const uint8_t* bytes, uint64_t length) {
  iv = bytes;
  ivLength = length;
  return *this;
}

bool AESCipher::Config::isValid() const { return key && keyLength != 0 && keySizeCode != 0 && mode != 0; }

uint32_t AESCipher::keyLengthOfCode(uint32_t keySizeCode) {
  switch (keySizeCode) {
    case 1:
      return 16;
    case 2:
      return 24;
    case 3:
      return 32;
    default:
      return 0;
  }
}

AESCipher::AESCipher(uint32_t direction, uint32_t mode, uint32_t keySizeCode, bool authenticated)
    : direction_(direction), mode_(mode), keySizeCode_(keySizeCode), authenticated_(authenticated) {}

AESCipher& AESCipher::setIv(const uint8_t* bytes, uint32_t length) {
  if (length > kMaxIvLength || (!bytes && length > 0)) return *this;
  if (length > 0) std::memcpy(iv_.bytes, bytes, length);
  iv_.length = length;
  return *this;
}

AESCipher& AESCipher::setTag(const uint8_t* bytes, uint32_t length) {
  if (length > kMaxTagLength || (!bytes && length > 0)) return *this;
  if (length > 0) std::memcpy(tag_.bytes, bytes, length);
  tag_.length = length;
  return *this;
}

AESCipher& AESCipher::setTagLength(uint32_t length) {
  if (length > kMaxTagLength) return *this;
  if (length > tag_.length) std::memset(tag_.bytes + tag_.length, 0, length - tag_.length);
  tag_.length = length;
  return *this;
}

const uint8_t* AESCipher::tag(uint32_t requested, uint32_t* length) const {
  if (length) *length = static_cast<uint32_t>(std::min<uint64_t>(requested, tag_.length));
  return tag_.bytes;
}

AESCipher& AESCipher::setAad(const uint8_t* bytes, uint32_t length) {
  if (!bytes && length > 0) return *this;
  aad_.assign(bytes, length);
  return *this;
}

AESCipher& AESCipher::setKey(const uint8_t* bytes, uint32_t length) {
  const uint32_t n = std::min(keyLength(), length);
  if (n > kMaxKeyLength || (!bytes && n > 0)) return *this;
  if (n > 0) std::memcpy(key_.bytes, bytes, n);
  key_.length = n;
  keyChanged_ = true;
  return *this;
}

AESCipher* AESCipher::createUnkeyed(uint32_t keySizeCode, uint32_t mode, uint32_t direction, uint32_t provider) {
  if (!cryptoProviderServes(provider)) return nullptr;
  if (mode == kModeGcm) {
    return new (std::nothrow) Provider::CoreCrypto::AESCipherCryptoKitCryptoImpl(direction, keySizeCode);
  }
  return new (std::nothrow) Provider::CoreCrypto::AESCipherCoreCryptoImpl(direction, mode, keySizeCode);
}

AESCipher* AESCipher::create(const Config& config, uint32_t direction) {
  if (!config.isValid()) return nullptr;
  AESCipher* cipher = createUnkeyed(config.keySizeCode, config.mode, direction, config.provider);
  if (!cipher) return nullptr;
  cipher->setKey(config.key, static_cast<uint32_t>(std::min<uint64_t>(config.keyLength, UINT32_MAX)));
  if (config.ivLength != 0) {
    cipher->setIv(config.iv, static_cast<uint32_t>(std::min<uint64_t>(config.ivLength, UINT32_MAX)));
  }
  cipher->init();
  return cipher;
}

}  // namespace Crypto
