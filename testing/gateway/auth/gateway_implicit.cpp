#include "testing/gateway/auth/gateway_implicit.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

namespace krv::gateway {

namespace {

void gwImaPut16(Bytes& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void gwImaPut32(Bytes& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
uint16_t gwImaGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t gwImaGet32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
// {u16 length, bytes}
Bytes gwImaBlob(const Bytes& bytes) {
  Bytes v;
  gwImaPut16(v, static_cast<uint32_t>(bytes.size()));
  v.insert(v.end(), bytes.begin(), bytes.end());
  return v;
}
// The bytes of a {u16 length, bytes} value, or nothing when they overrun it.
std::optional<Bytes> gwImaUnblob(const GwAuthAttribute* a) {
  if (!a || a->value.size() < 2) return std::nullopt;
  const uint32_t n = gwImaGet16(a->value.data());
  if (n + 2u > a->value.size()) return std::nullopt;
  return Bytes(a->value.begin() + 2, a->value.begin() + 2 + n);
}

Bytes gwImaDigest(const char* name, const Bytes& data) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(data.data(), data.size(), out, &n, EVP_get_digestbyname(name), nullptr)) return {};
  return Bytes(out, out + n);
}

}  // namespace

Bytes gwSha384(const Bytes& data) { return gwImaDigest("SHA384", data); }
Bytes gwSha512(const Bytes& data) { return gwImaDigest("SHA512", data); }

GwImaIdentity::GwImaIdentity(const std::string& commonName, int bits) {
  key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (!key_) return;
  X509* cert = X509_new();
  X509_NAME* name = X509_NAME_new();
  bool ok = cert && name && X509_set_version(cert, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert), 7) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert), -3600) && X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365) &&
            X509_set_pubkey(cert, key_) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1 &&
            X509_set_subject_name(cert, name) == 1 && X509_set_issuer_name(cert, name) == 1 &&
            X509_sign(cert, key_, EVP_sha256()) > 0;
  if (ok) {
    const int n = i2d_X509(cert, nullptr);
    if (n > 0) {
      der_.resize(static_cast<size_t>(n));
      unsigned char* p = der_.data();
      i2d_X509(cert, &p);
    }
  }
  X509_NAME_free(name);
  X509_free(cert);
}

GwImaIdentity::~GwImaIdentity() { EVP_PKEY_free(key_); }

Bytes GwImaIdentity::signDigest(const Bytes& digest) const {
  Bytes out;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
  size_t n = 0;
  if (ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha384()) > 0 && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 48) > 0 &&
      EVP_PKEY_sign(ctx, nullptr, &n, digest.data(), digest.size()) > 0) {
    out.resize(n);
    if (EVP_PKEY_sign(ctx, out.data(), &n, digest.data(), digest.size()) > 0)
      out.resize(n);
    else
      out.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

bool gwVerifyPss(const Bytes& certificateDer, const Bytes& digest, const Bytes& signature) {
  const unsigned char* p = certificateDer.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size()));
  if (!cert) return false;
  EVP_PKEY* key = X509_get_pubkey(cert);
  X509_free(cert);
  if (!key) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = ctx && EVP_PKEY_verify_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha384()) > 0 &&
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_AUTO) > 0 &&
                  EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

Bytes gwWholeAttribute(const GwAuthAttribute& a) {
  Bytes whole;
  gwImaPut16(whole, a.type);
  gwImaPut16(whole, static_cast<uint32_t>(a.value.size() + 4));
  whole.insert(whole.end(), a.value.begin(), a.value.end());
  return whole;
}

void GwTranscript::feed(const GwAuthAttribute& attribute) {
  Bytes input = digest_;
  const Bytes whole = gwWholeAttribute(attribute);
  input.insert(input.end(), whole.begin(), whole.end());
  digest_ = gwSha384(input);
}

GatewayImplicitAuth::GatewayImplicitAuth(GwImplicitConfig config, std::shared_ptr<const GwImaIdentity> identity)
    : config_(std::move(config)), identity_(std::move(identity)), ecdh_(config_.curve) {}

bool GatewayImplicitAuth::takeHello(const GwAuthMessage& hello) {
  if (!hello.find(0x4002)) return fail("no hello attribute");
  for (uint16_t type : {uint16_t{16}, uint16_t{0x4002}, uint16_t{17}, uint16_t{45}, uint16_t{54}})
    if (const GwAuthAttribute* a = hello.find(type)) transcript_.feed(*a);
  if (const GwAuthAttribute* a45 = hello.find(45)) offer_ = gwWholeAttribute(*a45);
  return true;
}

GwAuthMessage GatewayImplicitAuth::challenge() {
  GwAuthMessage m;
  Bytes smr;
  gwImaPut16(smr, 5);
  gwImaPut16(smr, config_.smrMinor);
  m.attributes.push_back({16, smr});
  m.attributes.push_back({0x3003, {}});
  m.attributes.push_back({57, gwImaBlob(identity_->certificateDer())});
  m.attributes.push_back({14, Bytes{0, 0}});
  Bytes v13;
  gwImaPut16(v13, config_.encryptionId);
  m.attributes.push_back({13, v13});
  m.attributes.push_back(
      {48, Bytes{static_cast<uint8_t>(config_.keyAgreementId), static_cast<uint8_t>(config_.cnsaMode), 0, 0}});
  if (offer_.size() >= 8) {
    Bytes v46(offer_.begin() + 4, offer_.end());
    size_t at = 4;
    while (at + 10 <= v46.size()) {
      const uint32_t id = gwImaGet32(v46.data() + at);
      for (uint32_t s : config_.selected)
        if (s == id) v46[at + 4] = 1;
      at += 10 + gwImaGet16(v46.data() + at + 8);
    }
    m.attributes.push_back({46, v46});
  }
  Bytes v31;
  gwImaPut32(v31, config_.realTimeCipher);
  v31.push_back(12);
  v31.push_back(12);
  gwImaPut16(v31, 0);
  m.attributes.push_back({31, v31});
  const Bytes a19 = ecdh_.publicValueAttribute();
  m.attributes.push_back({19, Bytes(a19.begin() + 4, a19.end())});
  for (const auto& a : m.attributes) transcript_.feed(a);
  if (!config_.omitSignature) {
    Bytes signed_ = transcript_.digest();
    if (config_.wrongSignature) signed_[0] ^= 0x80;
    GwAuthAttribute a59{59, gwImaBlob(identity_->signDigest(signed_))};
    transcript_.feed(a59);
    m.attributes.push_back(a59);
  }
  return m;
}

bool GatewayImplicitAuth::takeClientKeyExchange(const GwAuthMessage& message) {
  const GwAuthAttribute* a19 = message.find(19);
  if (!message.find(0x3004) || !a19) return fail("no client key exchange");
  for (const auto& a : message.attributes) transcript_.feed(a);
  if (!ecdh_.takeClientValue(gwWholeAttribute(*a19))) return fail("client value refused");
  keys_ = gwDeriveSessionKeys(1, 3, ecdh_.sharedSecret(), ecdh_.clientNonce(), ecdh_.serverNonce(),
                              config_.encryptionId, config_.realTimeCipher);
  return keys_.has_value() || fail("no keys");
}

GwAuthMessage GatewayImplicitAuth::finish() {
  GwAuthMessage m;
  Bytes digest = transcript_.digest();
  if (config_.shortFinish) digest.pop_back();
  m.attributes.push_back({60, gwImaBlob(digest)});
  if (config_.nextIdentity) m.attributes.push_back({61, gwImaBlob(gwSha384(config_.nextIdentity->certificateDer()))});
  for (const auto& a : m.attributes) transcript_.feed(a);
  return m;
}

bool GatewayImplicitAuth::takeClientProof(const GwAuthMessage& message) {
  const auto finish = gwImaUnblob(message.find(60));
  if (!finish) return fail("no attribute 60");
  const Bytes& expected = transcript_.digest();
  if (finish->size() != expected.size() || CRYPTO_memcmp(finish->data(), expected.data(), expected.size()) != 0)
    return fail("attribute 60 is not the transcript");
  clientAskedNext_ = message.find(62) != nullptr;
  if (const auto cert = gwImaUnblob(message.find(56))) {
    const auto signature = gwImaUnblob(message.find(58));
    if (!signature || !gwVerifyPss(*cert, expected, *signature)) return fail("client signature refused");
    clientCertificate_ = *cert;
    clientSigned_ = true;
  }
  if (const auto hash = gwImaUnblob(message.find(61))) pendingHash_ = *hash;
  for (const auto& a : message.attributes) transcript_.feed(a);
  return true;
}

GwAuthMessage GatewayImplicitAuth::pendingRequest() {
  GwAuthMessage m;
  m.attributes.push_back({62, {}});
  for (const auto& a : m.attributes) transcript_.feed(a);
  return m;
}

bool GatewayImplicitAuth::takePendingCertificate(const GwAuthMessage& message) {
  const auto cert = gwImaUnblob(message.find(63));
  if (!cert) return fail("no attribute 63");
  if (gwSha384(*cert) != pendingHash_) return fail("pending certificate does not match its hash");
  pendingCertificate_ = *cert;
  for (const auto& a : message.attributes) transcript_.feed(a);
  return true;
}

GwAuthMessage GatewayImplicitAuth::accept() {
  GwAuthMessage m;
  m.attributes.push_back({0x3014, {}});
  if (config_.nextIdentity) m.attributes.push_back({63, gwImaBlob(config_.nextIdentity->certificateDer())});
  for (const auto& a : m.attributes) transcript_.feed(a);
  return m;
}

}  // namespace krv::gateway
