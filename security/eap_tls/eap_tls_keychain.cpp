#include "security/eap_tls/eap_tls_keychain.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "eventlog/event_record.h"
#include "util/signing/cert_signature.h"
#include "util/trace/log_printf.h"
#include "config/config_store.h"
#include "util/keychain/keychain_certificates.h"
#include "base/text/secure_string.h"

namespace eap_tls_keychain {

using krv::ConfigScope;
constexpr uint32_t kCategory = 169;
constexpr uint32_t kNoReferenceCategory = 187;

std::optional<krv::PersistentRef> profileReference() {
  auto ref = krv::configCopyBinary("ProfileCertificateRef", nullptr, ConfigScope::ProfileSettings);
  if (!ref || ref->empty()) return std::nullopt;
  return ref;
}

// The keychain's error text as the generic Error event.
void reportKeychainError(const krv::KeychainErrorText& error) {
  if (error) krv::logPrintf(kCategory, kEvtLevelError, "%s", error->c_str());
}

// The RSA modulus length of the referenced identity's certificate; 0 when unknown.
uint32_t modulusLength(const krv::PersistentRef& reference) {
  auto der = krv::certCopyCertificateData(&reference, nullptr);
  if (!der) return 0;
  const unsigned char* p = der->data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  if (!cert) return 0;
  const EVP_PKEY* key = X509_get0_pubkey(cert);
  const uint32_t n = key && EVP_PKEY_is_a(key, "RSA") ? static_cast<uint32_t>(EVP_PKEY_get_size(key)) : 0;
  X509_free(cert);
  return n;
}

// Digests (MD5+SHA-1 of TLS 1.0/1.1, SHA-1/224/256/384/512) and their
// DigestInfo encodings.
bool digestLength(uint32_t n) {
  switch (n) {
    case 20: case 28: case 32: case 36: case 48: case 64:
    case 35: case 47: case 51: case 67: case 83:
      return true;
    default:
      return false;
  }
}

}  // namespace eap_tls_keychain

using namespace eap_tls_keychain;

bool eapValidateServerCertPlatform(const uint8_t* chain, uint32_t length, void*, Status* status) {
  auto report = [&](Status s) {
    if (status) *status = s;
  };
  if (!chain || length == 0) {
    report(kEapTlsBadArgument);
    return false;
  }
  const std::vector<uint8_t> data(chain, chain + length);
  char16_t host[257] = {};
  uint32_t units = 257;
  std::string hostName;
  if (krv::configGetWideString(host, &units, "HostToMatch", nullptr, ConfigScope::ProfileSettings) ==
          kStatusSuccess &&
      host[0] != 0) {
    Status converted = kStatusSuccess;
    hostName = utf16ToStdString(host, std::char_traits<char16_t>::length(host), &converted);
    if (converted != kStatusSuccess) hostName.clear();
  }
  bool validate = true;
  bool stored = true;
  if (krv::configGetBool(&stored, "ValidateCerts", ConfigScope::ProfileSettings) == kStatusSuccess) validate = stored;
  bool trusted = false;
  const Status s = krv::certValidateServerChain(&data, validate, hostName.empty() ? nullptr : hostName.c_str(),
                                                &trusted);
  report(s);
  return trusted;
}

Status eapGetProfileCertificatePlatform(const char*, uint8_t** bytes, uint32_t* length) {
  if (!bytes || !length) return kEapTlsBadArgument;
  *bytes = nullptr;
  *length = 0;
  const auto reference = profileReference();
  if (!reference) return kEapTlsNoCertificate;
  krv::KeychainErrorText error;
  Status status = kEapTlsNoCertificate;
  if (auto der = krv::certCopyCertificateData(&*reference, &error)) {
    auto* block = static_cast<uint8_t*>(std::malloc(der->size() ? der->size() : 1));
    if (block) {
      std::memcpy(block, der->data(), der->size());
      *bytes = block;
      *length = static_cast<uint32_t>(der->size());
      status = kStatusSuccess;
    }
  }
  if (error) {
    reportKeychainError(error);
    if (*bytes) std::free(*bytes);
    *bytes = nullptr;
    *length = 0;
    status = kEapTlsFail;
  }
  return status;
}

Status eapSignHashPlatform(void*, const uint8_t* data, uint32_t length, uint8_t* signature, uint32_t capacity,
                           int digestInfo) {
  const auto reference = profileReference();
  if (!reference) {
    krv::logPrintf(kNoReferenceCategory, kEvtLevelDebug, "eapSignHashPlatform - Certificate not found");
    return kEapTlsNoCertificate;
  }
  krv::logPrintf(kCategory, kEvtLevelDebug, "eapSignHashPlatform - Certificate found");
  if (!data || length == 0) return kEapTlsNoCertificate;
  // The raw operation takes exactly one block; the padded form only what a
  // digest (or its DigestInfo) can be.
  if (digestInfo ? !digestLength(length) : length != modulusLength(*reference)) return kEapTlsBadArgument;
  const std::vector<uint8_t> input(data, data + length);
  krv::KeychainErrorText error;
  auto made = krv::zevuvCertCreateSignature(&*reference, &input, digestInfo != 0, &error);
  Status status = kEapTlsNoCertificate;
  if (made) {
    krv::logPrintf(kCategory, kEvtLevelDebug, "eapSignHashPlatform - Data signed successfully");
    if (made->size() <= capacity && signature) {
      std::memcpy(signature, made->data(), made->size());
      status = kStatusSuccess;
    } else {
      krv::logPrintf(kCategory, kEvtLevelDebug, "eapSignHashPlatform - Insufficient buffer");
      status = kEapTlsMoreData;
    }
    OPENSSL_cleanse(made->data(), made->size());
  }
  if (error) {
    reportKeychainError(error);
    status = kEapTlsFail;
  }
  return status;
}
