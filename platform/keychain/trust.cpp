#include "platform/keychain/trust.h"

#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/keychain/openssl_objects.h"

namespace krv::platform {

namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Adds the certificates to the store; false when one does not decode.
bool addAll(X509_STORE* store, const std::vector<CertificateDer>& certificates) {
  for (const auto& der : certificates) {
    auto cert = decodeCertificate(der);
    if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) return false;
  }
  return true;
}

bool loadLocation(X509_STORE* store, const std::string& location) {
  if (location.empty()) return X509_STORE_set_default_paths(store) == 1;
  struct stat st {};
  if (::stat(location.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return X509_STORE_load_path(store, location.c_str()) == 1;
  return X509_STORE_load_file(store, location.c_str()) == 1;
}

}  // namespace

TrustAnchorSource TrustAnchorSource::fromEnvironment() {
  TrustAnchorSource source;
  const char* env = std::getenv("KRV_TRUST_ANCHORS");
  if (env && *env) source.location = env;
  return source;
}

TrustAnchorSource TrustAnchorSource::fromCertificates(std::vector<CertificateDer> certificates) {
  TrustAnchorSource source;
  source.inMemory = true;
  source.certificates = std::move(certificates);
  return source;
}

KeychainStatus verifyCertificateChain(const std::vector<CertificateDer>& chain,
                                      const std::vector<CertificateDer>* anchors, const TrustAnchorSource& system,
                                      int64_t unixSeconds, std::string* error) {
  if (chain.empty()) {
    setError(error, "No certificate to evaluate");
    return kKeychainBadParameter;
  }
  auto leaf = decodeCertificate(chain.front());
  X509StackPtr untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!untrusted || !store || !ctx) {
    setError(error, "Out of resources");
    return kKeychainIoError;
  }
  if (!leaf) {
    setError(error, "The certificate cannot be decoded");
    return kKeychainDecodeError;
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    auto cert = decodeCertificate(chain[i]);
    if (!cert) {
      setError(error, "The certificate cannot be decoded");
      return kKeychainDecodeError;
    }
    if (!sk_X509_push(untrusted.get(), cert.get())) {
      setError(error, "Out of resources");
      return kKeychainIoError;
    }
    cert.release();
  }
  bool anchorsLoaded;
  if (anchors) {
    anchorsLoaded = addAll(store.get(), *anchors);
  } else if (system.inMemory) {
    anchorsLoaded = addAll(store.get(), system.certificates);
  } else {
    anchorsLoaded = loadLocation(store.get(), system.location);
  }
  ERR_clear_error();
  if (!anchorsLoaded) {
    setError(error, "The trust anchors cannot be loaded");
    return kKeychainNotTrusted;
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) {
    ERR_clear_error();
    setError(error, "Out of resources");
    return kKeychainIoError;
  }
  X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(unixSeconds));
  const int ok = X509_verify_cert(ctx.get());
  const int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (ok == 1) return kKeychainSuccess;
  setError(error, std::string("Certificate trust evaluation failed: ") + X509_verify_cert_error_string(code) +
                      " (depth " + std::to_string(X509_STORE_CTX_get_error_depth(ctx.get())) + ")");
  return kKeychainNotTrusted;
}

}  // namespace krv::platform
