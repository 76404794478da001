#include "crypto/aes_cipher_impl.h"

#include <openssl/evp.h>

#include <climits>

#include "crypto/evp_algorithms.h"

namespace Crypto::Provider::CoreCrypto {

// --- CBC and CTR ------------------------------------------------------------------

AESCipherCoreCryptoImpl::AESCipherCoreCryptoImpl(uint32_t direction, uint32_t mode, uint32_t keySizeCode)
    : AESCipher(direction, mode, keySizeCode, false) {}

AESCipherCoreCryptoImpl::~AESCipherCoreCryptoImpl() { EVP_CIPHER_CTX_free(cryptor_); }

Status AESCipherCoreCryptoImpl::init() {
  const EVP_CIPHER* cipher = (mode_ == kModeCbc || mode_ == kModeCtr) ? evpAes(mode_, keySizeCode_) : nullptr;
  if (!cipher || key_.length != keyLength()) {
    status_ = kStatusFail;
    return status_;
  }
  // The cipher always runs from a whole 16-byte IV or counter block.
  if (iv_.length != kMaxIvLength) {
    status_ = kStatusInvalidArg;
    return status_;
  }
  const int enc = direction_ == kEncrypt ? 1 : 0;
  bool ok;
  if (cryptor_ && !keyChanged_) {
    ok = EVP_CipherInit_ex(cryptor_, nullptr, nullptr, nullptr, iv_.bytes, enc) == 1;
  } else {
    if (!cryptor_) cryptor_ = EVP_CIPHER_CTX_new();
    ok = cryptor_ && EVP_CipherInit_ex(cryptor_, cipher, nullptr, key_.bytes, iv_.bytes, enc) == 1 &&
         EVP_CIPHER_CTX_set_padding(cryptor_, 0) == 1;
  }
  keyChanged_ = !ok;  // a failed start loads the key again next time
  status_ = ok ? kStatusSuccess : kStatusFail;
  return status_;
}

Status AESCipherCoreCryptoImpl::process(uint8_t* buffer, uint32_t length) {
  if (failed(status_)) return status_;
  if (iv_.length == 0) return kStatusInvalidArg;
  if (mode_ != kModeCbc && mode_ != kModeCtr) return kStatusFail;
  if (mode_ == kModeCbc && length % 16 != 0) return kStatusFail;
  if (length == 0) return kStatusSuccess;
  if (!buffer || length > INT_MAX) return kStatusInvalidArg;
  int out = 0;
  if (EVP_CipherUpdate(cryptor_, buffer, &out, buffer, static_cast<int>(length)) != 1 ||
      static_cast<uint32_t>(out) != length) {
    return kStatusFail;
  }
  return kStatusSuccess;
}

// --- GCM --------------------------------------------------------------------------

AESCipherCryptoKitCryptoImpl::AESCipherCryptoKitCryptoImpl(uint32_t direction, uint32_t keySizeCode)
    : AESCipher(direction, kModeGcm, keySizeCode, true) {}

AESCipherCryptoKitCryptoImpl::~AESCipherCryptoKitCryptoImpl() { EVP_CIPHER_CTX_free(engine_); }

Status AESCipherCryptoKitCryptoImpl::init() {
  if (!engine_) {
    const EVP_CIPHER* cipher = evpAes(kModeGcm, keySizeCode_);
    EVP_CIPHER_CTX* ctx = cipher ? EVP_CIPHER_CTX_new() : nullptr;
    if (!ctx || EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, direction_ == kEncrypt ? 1 : 0) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      status_ = kStatusFail;
      return status_;
    }
    engine_ = ctx;
    engineIvLength_ = static_cast<uint32_t>(EVP_CIPHER_CTX_get_iv_length(ctx));
    keyChanged_ = true;
  }
  status_ = kStatusSuccess;
  return status_;
}

Status AESCipherCryptoKitCryptoImpl::ready() const {
  if (failed(status_)) return status_;
  if (iv_.length == 0) return kStatusInvalidArg;
  return kStatusSuccess;
}

Status AESCipherCryptoKitCryptoImpl::begin() {
  const Status s = ready();
  if (failed(s)) return s;
  inProgress_ = true;
  segments_.clear();
  return kStatusSuccess;
}

Status AESCipherCryptoKitCryptoImpl::process(uint8_t* buffer, uint32_t length) {
  const Status s = ready();
  if (failed(s)) return s;
  if (!buffer && length > 0) return kStatusInvalidArg;
  if (!inProgress_) {
    // One-shot: begin, this segment, finish.
    const Segment segment{buffer, length};
    return run(&segment, 1);
  }
  return segments_.append(Segment{buffer, length}) ? kStatusSuccess : kStatusNoMemory;
}

Status AESCipherCryptoKitCryptoImpl::finish() {
  const Status s = ready();
  if (failed(s)) return s;
  inProgress_ = false;
  const Status result = run(segments_.data(), segments_.size());
  segments_.clear();
  return result;
}

bool AESCipherCryptoKitCryptoImpl::restart() {
  if (iv_.length != engineIvLength_) {
    if (EVP_CIPHER_CTX_ctrl(engine_, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(iv_.length), nullptr) != 1) {
      return false;
    }
    engineIvLength_ = static_cast<uint32_t>(iv_.length);
  }
  if (EVP_CipherInit_ex(engine_, nullptr, nullptr, keyChanged_ ? key_.bytes : nullptr, iv_.bytes, -1) != 1) {
    keyChanged_ = true;
    return false;
  }
  keyChanged_ = false;
  return true;
}

Status AESCipherCryptoKitCryptoImpl::run(const Segment* segments, uint64_t count) {
  if (!engine_ || key_.length != keyLength()) return kStatusFail;
  // A tag shorter than 4 bytes authenticates next to nothing.
  if (direction_ == kDecrypt && tag_.length < 4) return kStatusTagMismatch;
  if (!restart()) return kStatusFail;
  int outl = 0;
  if (aad_.size() > 0 && EVP_CipherUpdate(engine_, nullptr, &outl, aad_.data(), static_cast<int>(aad_.size())) != 1) {
    return kStatusFail;
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (segments[i].length == 0) continue;
    if (segments[i].length > INT_MAX ||
        EVP_CipherUpdate(engine_, segments[i].address, &outl, segments[i].address,
                         static_cast<int>(segments[i].length)) != 1 ||
        static_cast<uint32_t>(outl) != segments[i].length) {
      return kStatusFail;
    }
  }
  uint8_t scratch[16];
  if (direction_ == kEncrypt) {
    if (EVP_CipherFinal_ex(engine_, scratch, &outl) != 1 ||
        EVP_CIPHER_CTX_ctrl(engine_, EVP_CTRL_AEAD_GET_TAG, kMaxTagLength, tag_.bytes) != 1) {
      return kStatusFail;
    }
    tag_.length = kMaxTagLength;
    return kStatusSuccess;
  }
  if (EVP_CIPHER_CTX_ctrl(engine_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_.length), tag_.bytes) == 1 &&
      EVP_CipherFinal_ex(engine_, scratch, &outl) == 1) {
    return kStatusSuccess;
  }
  // GCM is a keystream XOR: running the same keystream again over the
  // plaintext gives the received bytes back, so a refused record is left as
  // it arrived.
  if (restart()) {
    for (uint64_t i = 0; i < count; ++i) {
      if (segments[i].length > 0) {
        EVP_CipherUpdate(engine_, segments[i].address, &outl, segments[i].address,
                         static_cast<int>(segments[i].length));
      }
    }
  }
  return kStatusTagMismatch;
}

}  // namespace Crypto::Provider::CoreCrypto
