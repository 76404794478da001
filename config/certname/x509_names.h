// Names read out of an X.509 certificate given as DER bytes: the subject's and
// the issuer's common name, the end of the validity period, subject
// alternative names and the principal name that authentication uses as the
// certificate's identity. Owned by the core utilities; the keychain helpers
// turn these into texts for the rest of the system.
//
// Every name function writes into a caller's byte buffer with an in/out size:
// in, the capacity in bytes; out, the length the text needs or has (per
// function). They return 0, kStatusFail when the holder is empty or the name
// does not exist (names holding a NUL byte count as not existing), and
// kStatusMoreData when the buffer is too small; a null buffer asks for the
// size. Texts are UTF-8 and always terminated.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/status.h"

typedef struct x509_st X509;

// An owned, decoded certificate; empty when the bytes are not one DER
// certificate (trailing bytes included).
class X509Holder {
 public:
  X509Holder() = default;
  explicit X509Holder(std::span<const uint8_t> der);

  bool empty() const { return !cert_; }
  X509* get() const { return cert_.get(); }

 private:
  struct Free {
    void operator()(X509* x) const;
  };
  std::unique_ptr<X509, Free> cert_;
};

// Subject-alternative-name types of x509CopyAltName.
constexpr uint32_t kAltNameUserPrincipal = 0;  // other-name entries of the user principal name type
constexpr uint32_t kAltNameEmail = 1;
constexpr uint32_t kAltNameDns = 2;

// Common name rule: with L the text's length, the text is copied only when the
// capacity is larger than L + 1; the size becomes L + 1 either way.
Status x509CopySubjectCN(const X509Holder& holder, char* buffer, uint32_t* size);
Status x509CopyIssuerCN(const X509Holder& holder, char* buffer, uint32_t* size);
// The end of the validity period as generalized time (YYYYMMDDHHMMSSZ). Time
// rule: copied when the capacity is larger than L; the size becomes L, or
// L + 1 when it does not fit.
Status x509CopyNotAfter(const X509Holder& holder, char* buffer, uint32_t* size);
// The first entry of the type that copies (common name rule). When entries
// exist but none fits, the size is the one the first of them needs.
Status x509CopyAltName(const X509Holder& holder, uint32_t type, char* buffer, uint32_t* size);
// Every entry of the type, in order, as text; entries that do not convert or
// hold a NUL byte are left out.
std::vector<std::string> x509AltNames(const X509Holder& holder, uint32_t type);
// The user principal name, else the e-mail address, else "host/" and the DNS
// name, else the subject's common name ("host/" and the name when it holds a
// '.' and no '@'); a prefix is only added when it fits.
Status x509CopyPrincipalName(const X509Holder& holder, char* buffer, uint32_t* size);
