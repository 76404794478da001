// Keychain certificates and identities: finding, importing, adding, removing
// and listing the client certificates and identities of the shared access
// group, reading the fields the rest of the system shows or matches, and
// validating the certificate chains that servers present. Built into both
// programs: the extension turns a profile's identity reference into a
// certificate and a principal and validates server chains; the application
// imports PKCS#12 files and manages what the group holds.
//
// Certificates are DER bytes, identities a certificate with its key, and
// identities are named across processes by their persistent reference. Every
// operation with an error-text output writes a new text there on error and
// leaves it untouched otherwise. The module keeps no state; any thread may
// call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"
#include "core/status.h"
#include "config/shared_keychain_dictionary.h"

namespace krv {

using platform::CertificateDer;
using platform::KeychainIdentity;
using platform::PersistentRef;

// Field kinds of certCopyField.
enum class CertField : uint32_t {
  Expiry = 0,             // the end of the validity period, YYYYMMDDHHMMSSZ
  IssuerCommonName = 1,
  SubjectCommonName = 2,
  PrincipalName = 3,      // user or host principal
};

// --- identities by persistent reference -----------------------------------------
// 0 and the identity; kStatusNotFound when the keychain has no such item;
// kStatusFail for other keychain failures ("Certificate identity not found: %d"
// in both cases) and for missing arguments ("Missing required parameters").
Status certCopyIdentity(KeychainIdentity* identity, const PersistentRef* reference, KeychainErrorText* error);
// The identity's certificate, or nothing.
std::optional<CertificateDer> certCopyCertificateFromIdentity(const PersistentRef* reference,
                                                              KeychainErrorText* error);
// The DER bytes of that certificate, or nothing.
std::optional<std::vector<uint8_t>> certCopyCertificateData(const PersistentRef* reference,
                                                            KeychainErrorText* error);

// --- fields ------------------------------------------------------------------
// The field's text, or nothing when the certificate does not decode or the
// field does not fit 255 bytes.
std::optional<std::string> certCopyField(const CertificateDer* certificate, CertField kind);
std::optional<std::string> certCopySubjectCN(const CertificateDer* certificate);
std::optional<std::string> certCopyIssuerCN(const CertificateDer* certificate);
std::optional<std::string> certCopyHostName(const CertificateDer* certificate);
// The end of the validity period.
std::optional<std::chrono::sys_seconds> certCopyExpiryDate(const CertificateDer* certificate);
// The platform's subject summary; nothing for a null certificate.
std::optional<std::string> certCopySubjectSummary(const CertificateDer* certificate);
// A placeholder certificate URL for records that expect one.
std::string certPlaceholderUrl();
// Writes every property of the certificate to the event log as Debug events.
void certLogProperties(const CertificateDer& certificate);

// --- contents of the access group ------------------------------------------------
// Nothing and no error text when the group holds none; nothing with an error
// text when the keychain fails or there is no access group.
std::optional<std::vector<PersistentRef>> keychainCopyIdentityRefs(KeychainErrorText* error);
std::optional<std::vector<CertificateDer>> keychainCopyCertificates(KeychainErrorText* error);
// The certificates that are not the certificate of one of the identities,
// in listed order (all of them when the identities cannot be listed).
std::optional<std::vector<CertificateDer>> keychainCopyCertificatesWithoutIdentity(KeychainErrorText* error);
// The certificates whose issuer common name equals their subject common name.
std::optional<std::vector<CertificateDer>> certCopySelfSignedCertificates(KeychainErrorText* error);
// Adds to the group: 0; kStatusAlreadyExists ("The certificate is already
// installed"); kStatusFail ("Could not add certificate to keychain (error %d)").
// Identities are readable after first unlock; certificates get the default.
Status keychainAddIdentity(const KeychainIdentity* identity, KeychainErrorText* error);
Status keychainAddCertificate(const CertificateDer* certificate, KeychainErrorText* error);
// 0, or kStatusFail ("Could not remove certificate from keychain (error %d)").
Status keychainDeleteByPersistentRef(const PersistentRef* reference, KeychainErrorText* error);
Status keychainDeleteCertificate(const CertificateDer* certificate, KeychainErrorText* error);
// Makes every identity of the group readable after first unlock.
void keychainUpdateIdentityAccessibility(KeychainErrorText* error);
// Decodes a PKCS#12 file (a null passphrase is the empty one) without storing
// anything: 0 and the first item's identity; kStatusAccessDenied ("Access
// denied") for a wrong passphrase; kStatusFail for anything else.
Status certImportPkcs12(KeychainIdentity* identity, const std::vector<uint8_t>* data, const std::string* passphrase,
                        KeychainErrorText* error);

// --- server chains -----------------------------------------------------------------
// True when a certificate name stands for the host: equal to it, or ending
// with "." and the host (letter case ignored). A host with a leading dot
// (".example.com") matches the names that end with it (vpn.example.com).
bool certNameMatchesHost(const std::string& name, const std::string& host);
// Checks a server's chain (DER certificates back to back, the server's first):
// its names against `host` when one is given, and with `validate` its trust,
// against the group's self-signed certificates when it holds any, else the
// system's anchors. 0 and valid true when it passes; kStatusCertHostMismatch,
// kStatusCertNotTrusted or kStatusCertNoInput with valid false otherwise.
Status certValidateServerChain(const std::vector<uint8_t>* chainData, bool validate, const char* host, bool* valid);

}  // namespace krv
