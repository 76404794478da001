#include "platform/keychain/certificate_info.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "platform/keychain/openssl_objects.h"

namespace krv::platform {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

std::optional<std::string> utf8(const ASN1_STRING* value) {
  if (!value) return std::nullopt;
  unsigned char* out = nullptr;
  const int n = ASN1_STRING_to_UTF8(&out, value);
  if (n < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

std::optional<std::string> nameEntry(const X509_NAME* name, int nid) {
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return std::nullopt;
  return utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

std::optional<std::string> firstAltName(X509* cert, int type) {
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    int kind = 0;
    void* value = GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names.get(), i), &kind);
    if (kind != type) continue;
    if (auto text = utf8(static_cast<const ASN1_STRING*>(value))) return text;
  }
  return std::nullopt;
}

// Runs a printer into a memory BIO and returns what it wrote.
template <typename Print>
std::string printed(Print print) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return std::string();
  print(bio.get());
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(bio.get(), &memory);
  ERR_clear_error();
  return memory ? std::string(memory->data, memory->length) : std::string();
}

std::string nameText(const X509_NAME* name) {
  return printed([&](BIO* b) { X509_NAME_print_ex(b, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB); });
}

std::string timeText(const ASN1_TIME* time) {
  return printed([&](BIO* b) { ASN1_TIME_print(b, time); });
}

}  // namespace

std::optional<std::string> certificateSubjectSummary(std::span<const uint8_t> der) {
  auto cert = decodeCertificate(der);
  if (!cert) return std::nullopt;
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  if (auto cn = nameEntry(subject, NID_commonName)) return cn;
  if (auto email = firstAltName(cert.get(), GEN_EMAIL)) return email;
  if (auto email = nameEntry(subject, NID_pkcs9_emailAddress)) return email;
  if (auto dns = firstAltName(cert.get(), GEN_DNS)) return dns;
  if (auto org = nameEntry(subject, NID_organizationName)) return org;
  if (auto unit = nameEntry(subject, NID_organizationalUnitName)) return unit;
  return nameText(subject);
}

std::optional<std::vector<CertificateProperty>> certificateProperties(std::span<const uint8_t> der) {
  auto cert = decodeCertificate(der);
  if (!cert) return std::nullopt;
  X509* x = cert.get();
  std::vector<CertificateProperty> out;
  out.push_back({"SubjectName", "Subject Name", nameText(X509_get_subject_name(x))});
  out.push_back({"IssuerName", "Issuer Name", nameText(X509_get_issuer_name(x))});
  out.push_back({"SerialNumber", "Serial Number",
                 printed([&](BIO* b) { i2a_ASN1_INTEGER(b, X509_get0_serialNumber(x)); })});
  out.push_back({"NotValidBefore", "Not Valid Before", timeText(X509_get0_notBefore(x))});
  out.push_back({"NotValidAfter", "Not Valid After", timeText(X509_get0_notAfter(x))});
  out.push_back({"SignatureAlgorithm", "Signature Algorithm", OBJ_nid2ln(X509_get_signature_nid(x))});
  if (EVP_PKEY* key = X509_get0_pubkey(x)) {
    out.push_back({"PublicKeyAlgorithm", "Public Key Algorithm", OBJ_nid2ln(EVP_PKEY_get_base_id(key))});
  }
  for (int i = 0; i < X509_get_ext_count(x); ++i) {
    X509_EXTENSION* ext = X509_get_ext(x, i);
    const ASN1_OBJECT* object = X509_EXTENSION_get_object(ext);
    char oid[80];
    OBJ_obj2txt(oid, sizeof oid, object, 1);
    const int nid = OBJ_obj2nid(object);
    std::string value = printed([&](BIO* b) {
      if (!X509V3_EXT_print(b, ext, 0, 0)) ASN1_STRING_print(b, X509_EXTENSION_get_data(ext));
    });
    out.push_back({oid, nid != NID_undef ? OBJ_nid2ln(nid) : oid, std::move(value)});
  }
  ERR_clear_error();
  return out;
}

bool certificateIsSelfSigned(std::span<const uint8_t> der) {
  auto cert = decodeCertificate(der);
  if (!cert) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  const bool selfSigned = key && X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())) == 0 &&
                          X509_verify(cert.get(), key) == 1;
  ERR_clear_error();
  return selfSigned;
}

}  // namespace krv::platform
