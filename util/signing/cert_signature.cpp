#include "util/signing/cert_signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>

#include "eventlog/event_record.h"
#include "util/diag/backtrace.h"
#include "util/keychain/keychain_events.h"

namespace krv {

namespace {

struct SigningKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct SigningContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using SigningKey = std::unique_ptr<EVP_PKEY, SigningKeyFree>;
using SigningContext = std::unique_ptr<EVP_PKEY_CTX, SigningContextFree>;

// The key when the bytes are exactly one PKCS#8 private key, else null. The
// decoder's copy of the key bytes is cleared when it is freed.
SigningKey decodeSigningKey(std::span<const uint8_t> pkcs8) {
  if (pkcs8.empty() || pkcs8.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = pkcs8.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size()));
  SigningKey key;
  if (info && p == pkcs8.data() + pkcs8.size()) key.reset(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  ERR_clear_error();
  return key;
}

// OpenSSL's reason for a code, or `fallback`.
std::string signingReasonText(unsigned long code, const char* fallback) {
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : fallback;
}

// The reason of the first error in OpenSSL's queue (the cause; the queue is
// emptied), or `fallback`.
std::string signingFailureReason(const char* fallback) {
  std::string reason = signingReasonText(ERR_peek_error(), fallback);
  ERR_clear_error();
  return reason;
}

// The signature, or nothing with `why` set.
std::optional<std::vector<uint8_t>> signWithKey(EVP_PKEY* key, const std::vector<uint8_t>& data, bool isDigest,
                                                std::string* why) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    *why = signingReasonText(ERR_PACK(ERR_LIB_EVP, 0, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE),
                             "operation not supported for this keytype");
    return std::nullopt;
  }
  SigningContext context(EVP_PKEY_CTX_new(key, nullptr));
  size_t length = 0;
  // No signature digest is set: with PKCS #1 padding the data goes into the
  // block as it is, without a digest identifier.
  if (!context || EVP_PKEY_sign_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), isDigest ? RSA_PKCS1_PADDING : RSA_NO_PADDING) <= 0 ||
      EVP_PKEY_sign(context.get(), nullptr, &length, data.data(), data.size()) <= 0) {
    *why = signingFailureReason("the key cannot sign");
    return std::nullopt;
  }
  std::vector<uint8_t> signature(length);
  if (EVP_PKEY_sign(context.get(), signature.data(), &length, data.data(), data.size()) <= 0) {
    *why = signingFailureReason("the signature could not be made");
    return std::nullopt;
  }
  signature.resize(length);
  return signature;
}

}  // namespace

std::optional<std::vector<uint8_t>> zevuvCertCreateSignature(const PersistentRef* reference,
                                                             const std::vector<uint8_t>* data, bool isDigest,
                                                             KeychainErrorText* error) {
  if (!reference || reference->empty() || !data || data->empty()) return std::nullopt;
  KeychainIdentity identity;  // its key bytes are wiped when it goes
  if (failed(certCopyIdentity(&identity, reference, error))) return std::nullopt;
  const SigningKey key = decodeSigningKey(identity.privateKey.bytes());
  if (!key) {
    if (error) {
      *error = "System error retrieving certificate key from keychain: " + std::to_string(platform::kKeychainDecodeError);
    }
    return std::nullopt;
  }
  std::string why;
  std::optional<std::vector<uint8_t>> signature = signWithKey(key.get(), *data, isDigest, &why);
  if (!signature) {
    if (error) *error = "System error using certificate key from keychain: " + why;
    char trace[1024];
    std::snprintf(trace, sizeof trace, "zevuvCertCreateSignature - SecKeyCreateSignature returned null: %s",
                  why.c_str());
    logText(keychain_events::kCertEventCategory, kEvtLevelError, trace);
  }
  return signature;
}

}  // namespace krv
