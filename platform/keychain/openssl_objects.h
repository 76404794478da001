// Owners of the OpenSSL objects that the keychain layer's sources use, and the
// one way they decode a DER certificate. Included by those sources only; it
// pulls in OpenSSL, so it stays out of the layer's public headers.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <span>

namespace krv::platform {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// The certificate when the bytes are exactly one DER certificate, else null
// (OpenSSL's error queue is left empty either way).
inline X509Ptr decodeCertificate(std::span<const uint8_t> der) {
  if (der.empty() || der.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

}  // namespace krv::platform
