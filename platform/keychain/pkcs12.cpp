#include "platform/keychain/pkcs12.h"

#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include "platform/keychain/openssl_objects.h"

namespace krv::platform {

namespace {

struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};

// Files of older tools protect their certificates with RC2 and other legacy
// ciphers. They are read in a library context of their own that adds
// OpenSSL's legacy provider, so the rest of the process keeps the default set.
// Null when no context can be made (the process default is used then).
OSSL_LIB_CTX* pkcs12Context() {
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c && !OSSL_PROVIDER_load(c, "default")) {
      OSSL_LIB_CTX_free(c);
      c = nullptr;
    }
    if (c) OSSL_PROVIDER_load(c, "legacy");  // absent: legacy files stay unreadable
    ERR_clear_error();
    return c;
  }();
  return context;
}

// Makes the PKCS#12 context the calling thread's default while it lives.
class Pkcs12ContextScope {
 public:
  Pkcs12ContextScope() : context_(pkcs12Context()) {
    if (context_) previous_ = OSSL_LIB_CTX_set0_default(context_);
  }
  ~Pkcs12ContextScope() {
    if (context_) OSSL_LIB_CTX_set0_default(previous_);
  }
  Pkcs12ContextScope(const Pkcs12ContextScope&) = delete;
  Pkcs12ContextScope& operator=(const Pkcs12ContextScope&) = delete;

 private:
  OSSL_LIB_CTX* context_;
  OSSL_LIB_CTX* previous_ = nullptr;
};

bool toDer(X509* cert, CertificateDer* out) {
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  unsigned char* p = out->data();
  return i2d_X509(cert, &p) == n;
}

bool keyToPkcs8(EVP_PKEY* key, SecretBytes* out) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (!info) return false;
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return false;
  *out = SecretBytes(std::span<const uint8_t>(der, static_cast<size_t>(n)));
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return true;
}

// Which passphrase opens the MAC: the given one, or for an empty one also the
// absent one. Null when neither does.
const char* macPassword(PKCS12* p12, const std::string& passphrase, bool* found) {
  *found = true;
  if (PKCS12_verify_mac(p12, passphrase.c_str(), static_cast<int>(passphrase.size())) == 1) {
    return passphrase.c_str();
  }
  if (passphrase.empty() && PKCS12_verify_mac(p12, nullptr, 0) == 1) return nullptr;
  *found = false;
  return nullptr;
}

// Whether the file's structure reads, up to its protected parts.
bool pkcs12StructureReads(PKCS12* p12) {
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  if (!safes) return false;
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return true;
}

// OpenSSL's reader refuses a file without a MAC, whose protected parts hold
// the passphrase all the same: a MAC made here over the decoded copy with the
// passphrase lets the reader go on to them, and they open only with the
// right one. An empty passphrase also tries the absent one.
template <typename Parse>
bool parseWithoutMac(PKCS12* p12, const std::string& passphrase, Parse& parse) {
  const char* tried[2] = {passphrase.c_str(), nullptr};
  for (size_t i = 0; i < (passphrase.empty() ? 2u : 1u); ++i) {
    const char* with = tried[i];
    if (PKCS12_set_mac(p12, with, with ? -1 : 0, nullptr, 0, 1, nullptr) == 1 && parse(with)) return true;
    ERR_clear_error();
  }
  return false;
}

}  // namespace

KeychainStatus importPkcs12(std::span<const uint8_t> bytes, const std::string& passphrase,
                            std::vector<Pkcs12Item>* out) {
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX) || passphrase.size() > INT_MAX) {
    return kKeychainDecodeError;
  }
  Pkcs12ContextScope scope;
  const unsigned char* p = bytes.data();
  std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
  if (!p12) {
    ERR_clear_error();
    return kKeychainDecodeError;
  }
  PkeyPtr key;
  X509Ptr cert;
  X509StackPtr ca;
  auto parse = [&](const char* with) {
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* rawCa = nullptr;
    const bool parsed = PKCS12_parse(p12.get(), with, &rawKey, &rawCert, &rawCa) == 1;
    key.reset(rawKey);
    cert.reset(rawCert);
    ca.reset(rawCa);
    ERR_clear_error();
    return parsed;
  };
  if (PKCS12_mac_present(p12.get())) {
    bool opened = false;
    const char* password = macPassword(p12.get(), passphrase, &opened);
    if (!opened) {
      ERR_clear_error();
      return kKeychainAuthFailed;
    }
    if (!parse(password)) return kKeychainDecodeError;
  } else if (!parseWithoutMac(p12.get(), passphrase, parse)) {
    // Only the protected parts hold the passphrase: when the rest of the
    // file reads, it is the passphrase that does not open them.
    const bool wrongPassphrase = pkcs12StructureReads(p12.get());
    ERR_clear_error();
    return wrongPassphrase ? kKeychainAuthFailed : kKeychainDecodeError;
  }

  std::vector<Pkcs12Item> items;
  if (key || cert || (ca && sk_X509_num(ca.get()) > 0)) {
    Pkcs12Item item;
    if (key && cert) {
      KeychainIdentity identity;
      if (!toDer(cert.get(), &identity.certificate) || !keyToPkcs8(key.get(), &identity.privateKey)) {
        return kKeychainDecodeError;
      }
      item.identity = std::move(identity);
    } else if (cert) {
      CertificateDer der;
      if (!toDer(cert.get(), &der)) return kKeychainDecodeError;
      item.chain.push_back(std::move(der));
    }
    for (int i = 0; ca && i < sk_X509_num(ca.get()); ++i) {
      CertificateDer der;
      if (!toDer(sk_X509_value(ca.get(), i), &der)) return kKeychainDecodeError;
      item.chain.push_back(std::move(der));
    }
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return kKeychainSuccess;
}

}  // namespace krv::platform
