#include "config/certname/x509_names.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text/bounded_string.h"

namespace {

constexpr char kUpnOid[] = "1.3.6.1.4.1.311.20.2.3";
constexpr char kHostPrefix[] = "host/";
constexpr uint32_t kHostPrefixLength = 5;

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

// The string's text as UTF-8; false for a conversion failure or a text that
// holds a NUL byte.
bool asn1Text(const ASN1_STRING* value, std::string* out) {
  if (!value) return false;
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) {
    ERR_clear_error();
    return false;
  }
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  if (text.find('\0') != std::string::npos) return false;
  *out = std::move(text);
  return true;
}

// Common name rule.
Status copyName(std::string_view text, char* buffer, uint32_t* size) {
  const uint64_t needed = static_cast<uint64_t>(text.size()) + 1;
  if (needed > UINT32_MAX) return kStatusFail;
  if (!buffer || *size <= needed) {
    *size = static_cast<uint32_t>(needed);
    return kStatusMoreData;
  }
  palStrCopyN(buffer, *size, text.data(), text.size());
  *size = static_cast<uint32_t>(needed);
  return kStatusSuccess;
}

bool firstCommonName(const X509_NAME* name, std::string* out) {
  if (!name) return false;
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return false;
  return asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)), out);
}

Status copyCommonName(const X509Holder& holder, const X509_NAME* name, char* buffer, uint32_t* size) {
  if (holder.empty() || !size) return kStatusFail;
  std::string text;
  if (!firstCommonName(name, &text)) return kStatusFail;
  return copyName(text, buffer, size);
}

// The text of an alternative-name entry of the type, or false.
bool altNameText(const GENERAL_NAME* entry, uint32_t type, std::string* out) {
  int kind = 0;
  void* value = GENERAL_NAME_get0_value(entry, &kind);
  switch (type) {
    case kAltNameUserPrincipal: {
      if (kind != GEN_OTHERNAME) return false;
      ASN1_OBJECT* typeId = nullptr;
      ASN1_TYPE* other = nullptr;
      if (!GENERAL_NAME_get0_otherName(entry, &typeId, &other) || !typeId || !other) return false;
      char oid[64];
      if (OBJ_obj2txt(oid, sizeof oid, typeId, 1) <= 0 || std::strcmp(oid, kUpnOid) != 0) return false;
      if (other->type != V_ASN1_UTF8STRING && other->type != V_ASN1_IA5STRING &&
          other->type != V_ASN1_PRINTABLESTRING && other->type != V_ASN1_BMPSTRING) {
        return false;
      }
      return asn1Text(other->value.asn1_string, out);
    }
    case kAltNameEmail:
      return kind == GEN_EMAIL && asn1Text(static_cast<const ASN1_STRING*>(value), out);
    case kAltNameDns:
      return kind == GEN_DNS && asn1Text(static_cast<const ASN1_STRING*>(value), out);
    default:
      return false;
  }
}

}  // namespace

void X509Holder::Free::operator()(X509* x) const { X509_free(x); }

X509Holder::X509Holder(std::span<const uint8_t> der) {
  if (der.empty() || der.size() > static_cast<size_t>(INT_MAX)) return;
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert && p == der.data() + der.size()) {
    cert_.reset(cert);
  } else {
    X509_free(cert);
    ERR_clear_error();
  }
}

Status x509CopySubjectCN(const X509Holder& holder, char* buffer, uint32_t* size) {
  return copyCommonName(holder, holder.empty() ? nullptr : X509_get_subject_name(holder.get()), buffer, size);
}

Status x509CopyIssuerCN(const X509Holder& holder, char* buffer, uint32_t* size) {
  return copyCommonName(holder, holder.empty() ? nullptr : X509_get_issuer_name(holder.get()), buffer, size);
}

Status x509CopyNotAfter(const X509Holder& holder, char* buffer, uint32_t* size) {
  if (holder.empty() || !size) return kStatusFail;
  ASN1_GENERALIZEDTIME* time = ASN1_TIME_to_generalizedtime(X509_get0_notAfter(holder.get()), nullptr);
  if (!time) {
    ERR_clear_error();
    return kStatusFail;
  }
  std::string text;
  const bool ok = asn1Text(time, &text);
  ASN1_GENERALIZEDTIME_free(time);
  if (!ok) return kStatusFail;
  const uint32_t length = static_cast<uint32_t>(text.size());
  if (!buffer || *size <= length) {
    *size = length + 1;
    return kStatusMoreData;
  }
  palStrCopyN(buffer, *size, text.data(), text.size());
  *size = length;
  return kStatusSuccess;
}

std::vector<std::string> x509AltNames(const X509Holder& holder, uint32_t type) {
  std::vector<std::string> out;
  if (holder.empty()) return out;
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(holder.get(), NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    std::string text;
    if (altNameText(sk_GENERAL_NAME_value(names.get(), i), type, &text)) out.push_back(std::move(text));
  }
  return out;
}

Status x509CopyAltName(const X509Holder& holder, uint32_t type, char* buffer, uint32_t* size) {
  if (holder.empty() || !size) return kStatusFail;
  const uint32_t capacity = *size;
  Status result = kStatusFail;
  uint32_t firstNeeded = 0;
  for (const std::string& text : x509AltNames(holder, type)) {
    uint32_t attempt = capacity;
    const Status s = copyName(text, buffer, &attempt);
    if (succeeded(s)) {
      *size = attempt;
      return s;
    }
    if (result != kStatusMoreData && s == kStatusMoreData) firstNeeded = attempt;
    if (result != kStatusMoreData) result = s;
  }
  if (result == kStatusMoreData) *size = firstNeeded;
  return result;
}

Status x509CopyPrincipalName(const X509Holder& holder, char* buffer, uint32_t* size) {
  if (holder.empty() || !size) return kStatusFail;
  const uint32_t capacity = *size;
  for (uint32_t type : {kAltNameUserPrincipal, kAltNameEmail}) {
    uint32_t n = capacity;
    if (x509CopyAltName(holder, type, buffer, &n) == kStatusSuccess) {
      *size = n;
      return kStatusSuccess;
    }
  }
  // With the prefix, the text takes n + 5 bytes; the buffer must be larger.
  auto prefixFits = [&](uint32_t n) { return static_cast<uint64_t>(capacity) > static_cast<uint64_t>(n) + 5; };
  auto prefix = [&](uint32_t* n) {
    std::memmove(buffer + kHostPrefixLength, buffer, *n);
    std::memcpy(buffer, kHostPrefix, kHostPrefixLength);
    *n += kHostPrefixLength;
  };
  uint32_t n = capacity;
  if (x509CopyAltName(holder, kAltNameDns, buffer, &n) == kStatusSuccess && prefixFits(n)) {
    prefix(&n);
    *size = n;
    return kStatusSuccess;
  }
  n = capacity;
  const Status s = x509CopySubjectCN(holder, buffer, &n);
  if (failed(s)) {
    *size = n;
    return s;
  }
  const std::string_view name(buffer, n - 1);
  if (prefixFits(n) && name.find('.') != std::string_view::npos && name.find('@') == std::string_view::npos) {
    prefix(&n);
  }
  *size = n;
  return kStatusSuccess;
}
