#include "platform/stream/tls_trust.h"

#include <openssl/sha.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <memory>

#include "platform/keychain/openssl_objects.h"
#include "core/clock.h"

namespace krv::platform {

namespace tls_trust_impl {

// Kinds of recoverable failure (bits of the exceptions).
constexpr uint32_t kUnknownRoot = 1;
constexpr uint32_t kExpired = 2;
constexpr uint32_t kNotYetValid = 4;
constexpr uint32_t kHostName = 8;

struct Found {
  int32_t code;
  uint32_t kind;  // 0: fatal
  std::string text;
};

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

Found classify(int error) {
  const std::string text = X509_verify_cert_error_string(error);
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return {kTlsErrorUnknownRootCert, kUnknownRoot, text};
    case X509_V_ERR_CERT_HAS_EXPIRED: return {kTlsErrorCertExpired, kExpired, text};
    case X509_V_ERR_CERT_NOT_YET_VALID: return {kTlsErrorCertNotYetValid, kNotYetValid, text};
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return {kTlsErrorBadCertificate, 0, text};
    default: return {kTlsErrorChainInvalid, 0, text};
  }
}

// Collects every failure of one X509_verify_cert run (the walk goes on past
// each, so a self-signed, expired certificate yields both).
int collectFailures(int ok, X509_STORE_CTX* ctx) {
  if (ok) return 1;
  auto* found = static_cast<std::vector<Found>*>(X509_STORE_CTX_get_app_data(ctx));
  if (found) found->push_back(classify(X509_STORE_CTX_get_error(ctx)));
  return 1;
}

bool loadSystemAnchors(X509_STORE* store, const TrustAnchorSource& source) {
  if (source.inMemory) {
    for (const auto& der : source.certificates) {
      auto cert = decodeCertificate(der);
      if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) return false;
    }
    return true;
  }
  if (source.location.empty()) return X509_STORE_set_default_paths(store) == 1;
  struct stat st {};
  if (::stat(source.location.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return X509_STORE_load_path(store, source.location.c_str()) == 1;
  return X509_STORE_load_file(store, source.location.c_str()) == 1;
}

}  // namespace tls_trust_impl

using namespace tls_trust_impl;

TlsTrust::TlsTrust(std::vector<CertificateDer> chain, std::string host, TrustAnchorSource systemAnchors)
    : chain_(std::move(chain)), host_(std::move(host)), systemAnchors_(std::move(systemAnchors)) {}

bool TlsTrust::setAnchorCertificates(const std::vector<CertificateDer>& anchors) {
  for (const auto& der : anchors) {
    if (!decodeCertificate(der)) return false;
  }
  anchors_.insert(anchors_.end(), anchors.begin(), anchors.end());
  return true;
}

bool TlsTrust::evaluate(TlsTrustFailure* failure) {
  std::vector<Found> found;
  std::vector<X509Ptr> certs;
  for (const auto& der : chain_) {
    auto cert = decodeCertificate(der);
    if (!cert) {
      found.push_back({kTlsErrorBadCertificate, 0, "a certificate of the chain cannot be read"});
      break;
    }
    certs.push_back(std::move(cert));
  }
  if (chain_.empty()) found.push_back({kTlsErrorBadCertificate, 0, "the server sent no certificate"});

  if (found.empty()) {
    // Signatures inside the chain, also where a certificate is an anchor
    // (an anchor's own signature is never checked by the chain walk).
    for (size_t i = 0; i < certs.size(); ++i) {
      X509* issuer = nullptr;
      if (i + 1 < certs.size() && X509_check_issued(certs[i + 1].get(), certs[i].get()) == X509_V_OK) {
        issuer = certs[i + 1].get();
      } else if (X509_check_issued(certs[i].get(), certs[i].get()) == X509_V_OK) {
        issuer = certs[i].get();
      }
      EVP_PKEY* key = issuer ? X509_get0_pubkey(issuer) : nullptr;
      if (issuer && (!key || X509_verify(certs[i].get(), key) != 1)) {
        found.push_back({kTlsErrorBadCertificate, 0, "a certificate's signature does not verify"});
        break;
      }
    }
    ERR_clear_error();
  }

  if (found.empty()) {
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    X509StackPtr untrusted(sk_X509_new_null());
    bool ready = store && ctx && untrusted;
    if (ready && !anchorsOnly_) ready = loadSystemAnchors(store.get(), systemAnchors_);
    for (const auto& der : anchors_) {
      auto cert = decodeCertificate(der);
      ready = ready && cert && X509_STORE_add_cert(store.get(), cert.get()) == 1;
    }
    for (size_t i = 1; ready && i < certs.size(); ++i) {
      X509_up_ref(certs[i].get());
      if (!sk_X509_push(untrusted.get(), certs[i].get())) {
        X509_free(certs[i].get());
        ready = false;
      }
    }
    ERR_clear_error();
    if (!ready || X509_STORE_CTX_init(ctx.get(), store.get(), certs[0].get(), untrusted.get()) != 1) {
      found.push_back({kTlsErrorChainInvalid, 0, "the anchors cannot be loaded"});
    } else {
      X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(processClock().wallNs() / 1'000'000'000));
      X509_STORE_CTX_set_verify_cb(ctx.get(), collectFailures);
      X509_STORE_CTX_set_app_data(ctx.get(), &found);
      X509_verify_cert(ctx.get());
    }
    ERR_clear_error();
    const int hostMatch = hostIsAddressLiteral(host_)
                              ? X509_check_ip_asc(certs[0].get(), host_.c_str(), 0)
                              : X509_check_host(certs[0].get(), host_.c_str(), host_.size(),
                                                X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    ERR_clear_error();
    if (hostMatch != 1) found.push_back({kTlsErrorChainInvalid, kHostName, "the certificate is for another host name"});
  }

  foundRecoverable_ = 0;
  const Found* fatal = nullptr;
  const Found* recoverable = nullptr;
  for (const Found& f : found) {
    if (f.kind == 0) {
      if (!fatal) fatal = &f;
      continue;
    }
    foundRecoverable_ |= f.kind;
    if (!(exceptions_ & f.kind) && !recoverable) recoverable = &f;
  }
  const Found* decisive = fatal ? fatal : recoverable;
  if (!decisive) {
    result_ = TlsTrustResult::kProceed;
    return true;
  }
  result_ = fatal ? TlsTrustResult::kFatalTrustFailure : TlsTrustResult::kRecoverableTrustFailure;
  if (failure) *failure = {decisive->code, decisive->text};
  return false;
}

bool hostIsAddressLiteral(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  ERR_clear_error();
  if (!ip) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

std::string certificateSha256Hex(const CertificateDer& der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace krv::platform
