#include "security/client_identity/ima_client_identity.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/time_functions.h"
#include "config/config_store.h"
#include "config/numbered_settings.h"
#include "config/settings_encryption.h"
#include "base/text/secure_string.h"

namespace ima_client_identity {

constexpr uint32_t kSecretMode = 2;
constexpr char kKeyMarker[] = "-----BEGIN PRIVATE KEY-----";

std::atomic<ImaTestKeySource> gTestKeySource{nullptr};

const EVP_MD* digestOf(uint32_t algorithm) {
  if (algorithm == kImaDigestSha384) return EVP_sha384();
  if (algorithm == kImaDigestSha512) return EVP_sha512();
  return nullptr;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// A PEM text out of a memory writer, wiped from the writer's buffer.
Status bioText(BIO* bio, std::string& out) {
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  if (!mem) return kImaStatusFail;
  out.assign(mem->data, mem->length);
  OPENSSL_cleanse(mem->data, mem->length);
  return kStatusSuccess;
}

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

krv::ConfigScope global() { return krv::ConfigScope::Global; }

}  // namespace ima_client_identity

using namespace ima_client_identity;

void ImaClientIdentity::clear() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
  certificate_ = nullptr;
  key_ = nullptr;
}

void ImaClientIdentity::adopt(EVP_PKEY* key, X509* certificate) {
  clear();
  key_ = key;
  certificate_ = certificate;
}

Status ImaClientIdentity::loadCertificatePem(const char* text, uint32_t length) {
  if (!text || length == 0) return kImaStatusBadArgument;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text, static_cast<int>(length)));
  if (!bio) return kImaStatusNoMemory;
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!cert) return kImaStatusFail;
  X509_free(certificate_);
  certificate_ = cert;
  return kStatusSuccess;
}

Status ImaClientIdentity::loadPrivateKeyPem(const char* text, uint32_t length) {
  if (!text || length == 0) return kImaStatusBadArgument;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text, static_cast<int>(length)));
  if (!bio) return kImaStatusNoMemory;
  // No pass phrase callback: an encrypted key is refused rather than prompted for.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  if (!key) return kImaStatusFail;
  EVP_PKEY_free(key_);
  key_ = key;
  return kStatusSuccess;
}

Status ImaClientIdentity::loadCertificateDer(const uint8_t* bytes, uint32_t length) {
  if (!bytes || length == 0) return kImaStatusBadArgument;
  const unsigned char* p = bytes;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(length));
  if (!cert) return kImaStatusFail;
  if (p != bytes + length) {
    X509_free(cert);
    return kImaStatusFail;
  }
  X509_free(certificate_);
  certificate_ = cert;
  return kStatusSuccess;
}

Status ImaClientIdentity::certificateDer(std::vector<uint8_t>& out) const {
  out.clear();
  if (!certificate_) return kImaStatusMissing;
  const int n = i2d_X509(certificate_, nullptr);
  if (n <= 0) return kImaStatusFail;
  out.resize(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d_X509(certificate_, &p) != n) {
    out.clear();
    return kImaStatusFail;
  }
  return kStatusSuccess;
}

Status ImaClientIdentity::certificatePem(std::string& out) const {
  out.clear();
  if (!certificate_) return kImaStatusMissing;
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return kImaStatusNoMemory;
  if (PEM_write_bio_X509(bio.get(), certificate_) != 1) return kImaStatusFail;
  return bioText(bio.get(), out);
}

Status ImaClientIdentity::privateKeyPem(std::string& out) const {
  out.clear();
  if (!key_) return kImaStatusMissing;
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return kImaStatusNoMemory;
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return kImaStatusFail;
  return bioText(bio.get(), out);
}

namespace ima_client_identity {
// The padding setup of a sign or verify context over an RSA key.
bool setPadding(EVP_PKEY_CTX* ctx, uint32_t padding, const EVP_MD* md, bool verifying) {
  if (EVP_PKEY_CTX_set_signature_md(ctx, md) <= 0) return false;
  if (padding == kImaPaddingPkcs1) return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) <= 0) return false;
  return EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, verifying ? RSA_PSS_SALTLEN_AUTO : RSA_PSS_SALTLEN_DIGEST) > 0;
}

bool isRsa(EVP_PKEY* key) { return key && EVP_PKEY_is_a(key, "RSA"); }
}  // namespace ima_client_identity

Status ImaClientIdentity::sign(const uint8_t* digest, uint32_t digestLength, uint32_t digestAlgorithm,
                               uint32_t padding, std::vector<uint8_t>& signature) const {
  signature.clear();
  const EVP_MD* md = digestOf(digestAlgorithm);
  if (!md || !digest || digestLength != static_cast<uint32_t>(EVP_MD_get_size(md))) return kImaStatusBadArgument;
  if (!key_) return kImaStatusMissing;
  const bool rsa = isRsa(key_);
  if (rsa && padding != kImaPaddingPkcs1 && padding != kImaPaddingPss) return kImaStatusBadArgument;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
  if (!ctx) return kImaStatusFail;
  Status result = kImaStatusFail;
  size_t length = 0;
  if (EVP_PKEY_sign_init(ctx) > 0 && (!rsa || setPadding(ctx, padding, md, false)) &&
      EVP_PKEY_sign(ctx, nullptr, &length, digest, digestLength) > 0) {
    signature.resize(length);
    if (EVP_PKEY_sign(ctx, signature.data(), &length, digest, digestLength) > 0) {
      signature.resize(length);
      result = kStatusSuccess;
    } else {
      signature.clear();
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return result;
}

Status ImaClientIdentity::verify(const uint8_t* digest, uint32_t digestLength, uint32_t digestAlgorithm,
                                 uint32_t padding, const uint8_t* signature, uint32_t signatureLength) const {
  const EVP_MD* md = digestOf(digestAlgorithm);
  if (!md || !digest || digestLength != static_cast<uint32_t>(EVP_MD_get_size(md))) return kImaStatusBadArgument;
  if (!certificate_) return kImaStatusMissing;
  if (!signature || signatureLength == 0) return kImaStatusFail;
  EVP_PKEY* pub = X509_get_pubkey(certificate_);
  if (!pub) return kImaStatusFail;
  const bool rsa = isRsa(pub);
  Status result = kImaStatusFail;
  if (rsa && padding != kImaPaddingPkcs1 && padding != kImaPaddingPss) {
    result = kImaStatusBadArgument;
  } else if (EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr)) {
    if (EVP_PKEY_verify_init(ctx) > 0 && (!rsa || setPadding(ctx, padding, md, true)) &&
        EVP_PKEY_verify(ctx, signature, signatureLength, digest, digestLength) == 1)
      result = kStatusSuccess;
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(pub);
  return result;
}

std::string ImaClientIdentity::subjectCommonName() const {
  if (!certificate_) return {};
  X509_NAME* name = X509_get_subject_name(certificate_);
  const int at = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (at < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

bool ImaClientIdentity::isSelfSigned() const {
  return certificate_ && X509_NAME_cmp(X509_get_subject_name(certificate_), X509_get_issuer_name(certificate_)) == 0;
}

bool ImaClientIdentity::keyMatchesCertificate() const {
  return key_ && certificate_ && X509_check_private_key(certificate_, key_) == 1;
}

void imaSetTestKeySource(ImaTestKeySource source) { gTestKeySource.store(source); }

int64_t imaNowSeconds() {
  int64_t now = 0;
  getUnixTime(&now);
  return now;
}

Status imaCreateIdentity(ImaClientIdentity& identity, uint32_t bits, uint32_t days, const char* commonName) {
  identity.clear();
  EVP_PKEY* key = nullptr;
  if (ImaTestKeySource source = gTestKeySource.load()) {
    key = source();
    if (key && EVP_PKEY_up_ref(key) != 1) key = nullptr;
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  }
  if (!key) return kImaStatusNoMemory;
  X509* cert = X509_new();
  bool ok = cert != nullptr;
  const time_t now = static_cast<time_t>(imaNowSeconds());
  X509_NAME* name = nullptr;
  if (ok) {
    time_t t = now;
    ok = X509_set_version(cert, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
         X509_time_adj_ex(X509_getm_notBefore(cert), 0, 0, &t) != nullptr &&
         X509_time_adj_ex(X509_getm_notAfter(cert), static_cast<int>(days), 0, &t) != nullptr &&
         X509_set_pubkey(cert, key) == 1;
  }
  if (ok) {
    name = X509_NAME_new();
    ok = name && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char*>(commonName ? commonName : ""), -1,
                                            -1, 0) == 1 &&
         X509_set_subject_name(cert, name) == 1 && X509_set_issuer_name(cert, name) == 1;
  }
  X509_NAME_free(name);
  if (ok) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_key_usage, "digitalSignature"},
                              std::pair{NID_ext_key_usage, "critical, clientAuth"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      ok = ok && ext && X509_add_ext(cert, ext, -1) == 1;
      X509_EXTENSION_free(ext);
    }
  }
  ok = ok && X509_sign(cert, key, EVP_sha384()) > 0;
  if (!ok) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return kImaStatusFail;
  }
  identity.adopt(key, cert);
  return kStatusSuccess;
}

// --- stored identities -------------------------------------------------------------

std::string imaPoolPathForName(const std::string& nameUtf8) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(nameUtf8.data(), nameUtf8.size(), digest, &n, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string path = std::string(kImaStateKey) + "\\Pool-";
  for (unsigned int i = 0; i < n; ++i) {
    path.push_back(hex[digest[i] >> 4]);
    path.push_back(hex[digest[i] & 15]);
  }
  return path;
}

Status imaPoolPath(char out[kImaPoolPathSize]) {
  out[0] = 0;
  SecureWideString wide;
  if (krv::configGetWideStringAlloc(wide, kImaServerCertCnValue, nullptr, krv::ConfigScope::ProfileCurrentSubkey) !=
          kStatusSuccess ||
      wide.empty())
    return kImaStatusPathTooLong;
  Status converted = kStatusSuccess;
  const std::string name = utf16ToStdString(wide.data(), wide.size(), &converted);
  if (converted != kStatusSuccess) return kImaStatusPathTooLong;
  const std::string path = imaPoolPathForName(name);
  if (path.size() + 1 > kImaPoolPathSize) return kImaStatusPathTooLong;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return kStatusSuccess;
}

Status imaParseStoredText(const char* text, uint32_t length, ImaClientIdentity& identity) {
  identity.clear();
  if (!text || length == 0) return kImaStatusBadArgument;
  const Status c = identity.loadCertificatePem(text, length);
  if (c != kStatusSuccess) return c;
  const std::string_view view(text, length);
  const size_t marker = view.find(kKeyMarker);
  if (marker == std::string_view::npos) {
    identity.clear();
    return kImaStatusNoKeyMarker;
  }
  const Status k = identity.loadPrivateKeyPem(text + marker, static_cast<uint32_t>(length - marker));
  if (k != kStatusSuccess) {
    identity.clear();
    return k;
  }
  // A key that does not belong to its certificate is as damaged as a missing one.
  if (!identity.keyMatchesCertificate()) {
    identity.clear();
    return kImaStatusFail;
  }
  return kStatusSuccess;
}

namespace ima_client_identity {
// Reads an encrypted value as ASCII text (PEM); false when it cannot be read.
Status readStoredText(const char* subkey, const char* valueName, std::string& out) {
  out.clear();
  SecureWideString wide;
  const Status s = krv::configGetSecretAlloc(wide, valueName, subkey, global(), kSecretMode);
  if (s != kStatusSuccess) return s;
  if (wide.empty()) return kImaStatusFail;
  out.resize(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    const char16_t u = wide.data()[i];
    if (u > 0x7F) {
      wipe(out);
      return kImaStatusFail;
    }
    out[i] = static_cast<char>(u);
  }
  return kStatusSuccess;
}

Status writeStoredText(const char* subkey, const char* valueName, const std::string& text) {
  std::u16string wide(text.begin(), text.end());
  const Status s =
      krv::configSetSecret(wide.data(), static_cast<uint32_t>(wide.size()), valueName, subkey, global(), kSecretMode);
  if (!wide.empty()) OPENSSL_cleanse(wide.data(), wide.size() * sizeof(char16_t));
  return s;
}

void storeTimestamp(const char* subkey) {
  const int64_t now = imaNowSeconds();
  krv::configSetBinary(&now, sizeof now, kImaClientCertTimestampValue, subkey, global());
}

bool readTimestamp(const char* subkey, int64_t* out) {
  uint32_t size = sizeof *out;
  return krv::configGetBinary(out, &size, kImaClientCertTimestampValue, subkey, global()) == kStatusSuccess &&
         size == sizeof *out;
}
}  // namespace ima_client_identity

Status imaMakeAndStoreIdentity(const char* subkey, const char* valueName) {
  ImaClientIdentity identity;
  Status s = imaCreateIdentity(identity, kImaKeyBits, kImaValidityDays, "Client");
  if (s != kStatusSuccess) return s;
  std::string cert, key;
  s = identity.certificatePem(cert);
  if (s == kStatusSuccess) s = identity.privateKeyPem(key);
  if (s == kStatusSuccess) {
    cert += key;
    s = writeStoredText(subkey, valueName, cert);
  }
  wipe(cert);
  wipe(key);
  return s;
}

Status imaLoadStoredIdentity(const char* subkey, const char* valueName, ImaClientIdentity& identity) {
  identity.clear();
  std::string text;
  Status s = readStoredText(subkey, valueName, text);
  if (s == kStatusSuccess) s = imaParseStoredText(text.data(), static_cast<uint32_t>(text.size()), identity);
  wipe(text);
  if (s != kStatusSuccess) krv::configDeleteValue(valueName, subkey, global());
  return s;
}

Status imaMovePendingIdentity(const char* subkey, const char* valueName) {
  std::string text;
  const Status read = readStoredText(kImaPendingKey, kImaClientCertValue, text);
  if (read != kStatusSuccess) {
    krv::configDeleteValue(kImaClientCertValue, kImaPendingKey, global());
    return kImaStatusNotFound;
  }
  const Status s = writeStoredText(subkey, valueName, text);
  wipe(text);
  krv::configDeleteValue(kImaClientCertValue, kImaPendingKey, global());
  return s;
}

Status imaPreparePendingIdentity() {
  std::string text;
  const bool exists = readStoredText(kImaPendingKey, kImaClientCertValue, text) == kStatusSuccess;
  wipe(text);
  if (exists) return kStatusSuccess;
  return imaMakeAndStoreIdentity(kImaPendingKey, kImaClientCertValue);
}

namespace ima_client_identity {
Status poolFromName(std::string& pool) {
  char path[kImaPoolPathSize];
  const Status s = imaPoolPath(path);
  if (s != kStatusSuccess) return kImaStatusNotFound;
  pool = path;
  return kStatusSuccess;
}
bool storedTextExists(const std::string& pool, const char* valueName) {
  std::string text;
  const bool exists = readStoredText(pool.c_str(), valueName, text) == kStatusSuccess;
  wipe(text);
  return exists;
}
}  // namespace ima_client_identity

Status imaGetClientIdentity(ImaClientIdentity& identity) {
  identity.clear();
  std::string pool;
  if (poolFromName(pool) != kStatusSuccess) return kImaStatusNotFound;
  int64_t stamp = 0;
  if (!storedTextExists(pool, kImaClientCertValue)) {
    Status s = imaMovePendingIdentity(pool.c_str(), kImaClientCertValue);
    if (s == kImaStatusNotFound) s = imaMakeAndStoreIdentity(pool.c_str(), kImaClientCertValue);
    if (s != kStatusSuccess) return s;
    storeTimestamp(pool.c_str());
  } else if (!readTimestamp(pool.c_str(), &stamp)) {
    storeTimestamp(pool.c_str());
  }
  return imaLoadStoredIdentity(pool.c_str(), kImaClientCertValue, identity);
}

Status imaGetReplacementIdentity(ImaClientIdentity& identity, bool force) {
  identity.clear();
  std::string pool;
  if (poolFromName(pool) != kStatusSuccess) return kImaStatusNotFound;
  if (storedTextExists(pool, kImaClientCertPendingValue))
    return imaLoadStoredIdentity(pool.c_str(), kImaClientCertPendingValue, identity);
  if (!force) {
    uint32_t interval = 0;
    if (krv::configGetDwordSetting(1220, &interval) != kStatusSuccess) interval = 0;
    int64_t stamp = 0;
    if (interval == 0 || !readTimestamp(pool.c_str(), &stamp)) return kImaStatusNotFound;
    if (imaNowSeconds() - stamp < static_cast<int64_t>(interval) * 86400) return kImaStatusNotFound;
  }
  Status s = imaMovePendingIdentity(pool.c_str(), kImaClientCertPendingValue);
  if (s == kImaStatusNotFound) s = imaMakeAndStoreIdentity(pool.c_str(), kImaClientCertPendingValue);
  if (s != kStatusSuccess) return s;
  return imaLoadStoredIdentity(pool.c_str(), kImaClientCertPendingValue, identity);
}

Status imaCommitReplacementIdentity() {
  std::string pool;
  if (poolFromName(pool) != kStatusSuccess) return kImaStatusNotFound;
  std::string text;
  Status s = readStoredText(pool.c_str(), kImaClientCertPendingValue, text);
  if (s != kStatusSuccess) {
    krv::configDeleteValue(kImaClientCertPendingValue, pool.c_str(), global());
    return kImaStatusNotFound;
  }
  s = writeStoredText(pool.c_str(), kImaClientCertValue, text);
  wipe(text);
  if (s == kStatusSuccess) storeTimestamp(pool.c_str());
  krv::configDeleteValue(kImaClientCertPendingValue, pool.c_str(), global());
  return s;
}
