// What the platform tells about a certificate besides its names: the short
// subject summary shown to people and matched against profiles, the property
// list written to diagnostic logs, and whether it is really self-signed.
// Owned by the keychain layer; certificates are DER bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace krv::platform {

// The subject's common name, else its first e-mail address (alternative name
// or subject attribute), else its first DNS name, else its organization or
// organizational unit, else the whole subject as one line; nothing when the
// bytes are not a certificate.
std::optional<std::string> certificateSubjectSummary(std::span<const uint8_t> der);

// One property of a certificate: a key (the OID of an extension, or the name
// of a basic field), its label and the text of its value.
struct CertificateProperty {
  std::string key;
  std::string label;
  std::string value;
};
// The certificate's fields and extensions, in order; nothing when the bytes
// are not a certificate.
std::optional<std::vector<CertificateProperty>> certificateProperties(std::span<const uint8_t> der);

// True when the certificate's issuer is its subject and its signature
// verifies with its own public key.
bool certificateIsSelfSigned(std::span<const uint8_t> der);

}  // namespace krv::platform
