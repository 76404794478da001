#include "util/keychain/keychain_certificates.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "platform/keychain/certificate_info.h"
#include "platform/keychain/pkcs12.h"
#include "config/certname/platform_strings.h"
#include "config/certname/x509_names.h"
#include "util/diag/backtrace.h"
#include "util/keychain/keychain_events.h"

namespace krv {

namespace {

using platform::KeychainStatus;
using namespace keychain_events;

constexpr char kMissingParameters[] = "Missing required parameters";
constexpr char kNoAccessGroup[] = "Access group not found";
constexpr size_t kFieldBufferSize = 255;

void setError(KeychainErrorText* error, std::string text) {
  if (error) *error = std::move(text);
}

std::string withStatus(const char* text, KeychainStatus status) { return text + std::to_string(status); }

// The access group, or nothing with the error text set.
std::optional<std::string> accessGroup(KeychainErrorText* error) {
  auto group = sharedKeychainAccessGroup();
  if (!group) setError(error, kNoAccessGroup);
  return group;
}

// The certificates the chain data holds, back to back, up to the first bytes
// that do not decode.
std::vector<CertificateDer> splitChain(const std::vector<uint8_t>& data) {
  std::vector<CertificateDer> chain;
  const unsigned char* p = data.data();
  const unsigned char* end = data.data() + data.size();
  while (p < end) {
    const unsigned char* start = p;
    const long remaining = static_cast<long>(std::min<size_t>(static_cast<size_t>(end - p), LONG_MAX));
    X509* cert = d2i_X509(nullptr, &p, remaining);
    if (!cert) break;
    X509_free(cert);
    chain.emplace_back(start, p);
  }
  ERR_clear_error();
  return chain;
}

// Host check of the server's certificate: its DNS alternative names in order,
// else its subject's common name.
bool certificateMatchesHost(const X509Holder& holder, const std::string& host) {
  for (const std::string& name : x509AltNames(holder, kAltNameDns)) {
    evt::report(EV_SSI_CERT_VALIDATION_FOUND_DNS_NAME, kEvtLevelDebug, name);
    if (certNameMatchesHost(name, host)) {
      evt::report(EV_SSI_CERT_VALIDATION_DNS_NAME_SUFFIX_MATCHES, kEvtLevelDebug, name, host);
      return true;
    }
  }
  char buffer[kFieldBufferSize];
  uint32_t size = sizeof buffer;
  if (failed(x509CopySubjectCN(holder, buffer, &size))) return false;
  const std::string commonName(buffer);
  evt::report(EV_SSI_CERT_VALIDATION_FOUND_CN, kEvtLevelDebug, commonName);
  if (!certNameMatchesHost(commonName, host)) return false;
  evt::report(EV_SSI_CERT_VALIDATION_CN_SUFFIX_MATCHES, kEvtLevelDebug, commonName, host);
  return true;
}

}  // namespace

// --- identities by persistent reference ----------------------------------------------

Status certCopyIdentity(KeychainIdentity* identity, const PersistentRef* reference, KeychainErrorText* error) {
  if (!identity || !reference) {
    setError(error, kMissingParameters);
    return kStatusFail;
  }
  const KeychainStatus s = platform::processKeychain()->copyIdentity(*reference, identity);
  if (s == platform::kKeychainSuccess) return kStatusSuccess;
  setError(error, withStatus("Certificate identity not found: ", s));
  return s == platform::kKeychainItemNotFound ? kStatusNotFound : kStatusFail;
}

std::optional<CertificateDer> certCopyCertificateFromIdentity(const PersistentRef* reference,
                                                              KeychainErrorText* error) {
  KeychainIdentity identity;
  if (failed(certCopyIdentity(&identity, reference, error))) return std::nullopt;
  if (X509Holder(identity.certificate).empty()) {
    setError(error, withStatus("System error retrieving certificate from keychain: ", platform::kKeychainDecodeError));
    return std::nullopt;
  }
  return std::move(identity.certificate);
}

std::optional<std::vector<uint8_t>> certCopyCertificateData(const PersistentRef* reference,
                                                            KeychainErrorText* error) {
  return certCopyCertificateFromIdentity(reference, error);
}

// --- fields ------------------------------------------------------------------------------

std::optional<std::string> certCopyField(const CertificateDer* certificate, CertField kind) {
  if (!certificate) return std::nullopt;
  const X509Holder holder(*certificate);
  if (holder.empty()) return std::nullopt;
  char buffer[kFieldBufferSize];
  uint32_t size = sizeof buffer;
  Status s = kStatusFail;
  switch (kind) {
    case CertField::Expiry:
      s = x509CopyNotAfter(holder, buffer, &size);
      break;
    case CertField::IssuerCommonName:
      s = x509CopyIssuerCN(holder, buffer, &size);
      break;
    case CertField::SubjectCommonName:
      s = x509CopySubjectCN(holder, buffer, &size);
      break;
    case CertField::PrincipalName:
      s = x509CopyPrincipalName(holder, buffer, &size);
      break;
  }
  if (failed(s)) return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> certCopySubjectCN(const CertificateDer* certificate) {
  return certCopyField(certificate, CertField::SubjectCommonName);
}

std::optional<std::string> certCopyIssuerCN(const CertificateDer* certificate) {
  return certCopyField(certificate, CertField::IssuerCommonName);
}

std::optional<std::string> certCopyHostName(const CertificateDer* certificate) {
  return certCopyField(certificate, CertField::PrincipalName);
}

std::optional<std::chrono::sys_seconds> certCopyExpiryDate(const CertificateDer* certificate) {
  const auto text = certCopyField(certificate, CertField::Expiry);
  if (!text || text->size() != 15 || (*text)[14] != 'Z') return std::nullopt;
  std::tm tm{};
  const char* end = ::strptime(text->c_str(), "%Y%m%d%H%M%SZ", &tm);
  if (!end || *end != 0) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(::timegm(&tm)));
}

std::optional<std::string> certCopySubjectSummary(const CertificateDer* certificate) {
  if (!certificate) return std::nullopt;
  return platform::certificateSubjectSummary(*certificate);
}

std::string certPlaceholderUrl() { return "cert://dummyURL"; }

void certLogProperties(const CertificateDer& certificate) {
  if (!evtEnabled(kCertEventCategory, kEvtLevelDebug)) return;
  const auto properties = platform::certificateProperties(certificate);
  if (!properties) return;
  for (const auto& p : *properties) evt::report(EV_SSI_CERT_DUMP_OID, kEvtLevelDebug, p.key, p.label, p.value);
}

// --- contents of the access group ---------------------------------------------------------

namespace {

// A listing of the group: the items, or nothing (with an error text unless
// the group simply holds none).
template <typename Item, typename List>
std::optional<std::vector<Item>> listGroup(KeychainErrorText* error, List list) {
  const auto group = accessGroup(error);
  if (!group) return std::nullopt;
  std::vector<Item> items;
  const KeychainStatus s = list(*platform::processKeychain(), *group, &items);
  if (s == platform::kKeychainSuccess) return items;
  if (s != platform::kKeychainItemNotFound) {
    setError(error, "Could not read certificates from keychain (error " + std::to_string(s) + ")");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<PersistentRef>> keychainCopyIdentityRefs(KeychainErrorText* error) {
  return listGroup<PersistentRef>(error, [](platform::Keychain& k, const std::string& group, auto* out) {
    return k.copyIdentityRefs(group, out);
  });
}

std::optional<std::vector<CertificateDer>> keychainCopyCertificates(KeychainErrorText* error) {
  return listGroup<CertificateDer>(error, [](platform::Keychain& k, const std::string& group, auto* out) {
    return k.copyCertificates(group, out);
  });
}

std::optional<std::vector<CertificateDer>> keychainCopyCertificatesWithoutIdentity(KeychainErrorText* error) {
  auto certificates = keychainCopyCertificates(error);
  if (!certificates) return std::nullopt;
  const auto refs = keychainCopyIdentityRefs(nullptr);
  if (!refs) return certificates;
  std::vector<CertificateDer> identityCertificates;
  for (const auto& ref : *refs) {
    if (auto cert = certCopyCertificateFromIdentity(&ref, nullptr)) identityCertificates.push_back(std::move(*cert));
  }
  std::vector<CertificateDer> out;
  for (auto& cert : *certificates) {
    bool isIdentity = false;
    for (const auto& own : identityCertificates) isIdentity = isIdentity || own == cert;
    if (!isIdentity) out.push_back(std::move(cert));
  }
  return out;
}

std::optional<std::vector<CertificateDer>> certCopySelfSignedCertificates(KeychainErrorText* error) {
  auto certificates = keychainCopyCertificates(error);
  if (!certificates) return std::nullopt;
  std::vector<CertificateDer> out;
  for (auto& cert : *certificates) {
    const auto issuer = certCopyIssuerCN(&cert);
    const auto subject = certCopySubjectCN(&cert);
    if (issuer && subject && *issuer == *subject) out.push_back(std::move(cert));
  }
  return out;
}

namespace {

Status addResult(KeychainStatus s, KeychainErrorText* error) {
  if (s == platform::kKeychainSuccess) return kStatusSuccess;
  if (s == platform::kKeychainDuplicateItem) {
    setError(error, "The certificate is already installed");
    return kStatusAlreadyExists;
  }
  setError(error, "Could not add certificate to keychain (error " + std::to_string(s) + ")");
  return kStatusFail;
}

Status deleteResult(KeychainStatus s, KeychainErrorText* error) {
  if (s == platform::kKeychainSuccess) return kStatusSuccess;
  setError(error, "Could not remove certificate from keychain (error " + std::to_string(s) + ")");
  return kStatusFail;
}

// Runs `operation` on the access group when the argument is given; the error
// texts of a missing argument or access group otherwise.
template <typename Operation>
Status onGroup(const void* argument, KeychainErrorText* error, Operation operation) {
  if (!argument) {
    setError(error, kMissingParameters);
    return kStatusFail;
  }
  const auto group = accessGroup(error);
  if (!group) return kStatusFail;
  return operation(*platform::processKeychain(), *group);
}

}  // namespace

Status keychainAddIdentity(const KeychainIdentity* identity, KeychainErrorText* error) {
  return onGroup(identity, error, [&](platform::Keychain& keychain, const std::string& group) {
    return addResult(
        keychain.addIdentity(group, *identity, platform::KeychainAccessibility::AfterFirstUnlock, nullptr), error);
  });
}

Status keychainAddCertificate(const CertificateDer* certificate, KeychainErrorText* error) {
  return onGroup(certificate, error, [&](platform::Keychain& keychain, const std::string& group) {
    return addResult(
        keychain.addCertificate(group, *certificate, platform::KeychainAccessibility::WhenUnlocked, nullptr), error);
  });
}

Status keychainDeleteByPersistentRef(const PersistentRef* reference, KeychainErrorText* error) {
  return onGroup(reference, error, [&](platform::Keychain& keychain, const std::string& group) {
    return deleteResult(keychain.deleteItem(group, *reference), error);
  });
}

Status keychainDeleteCertificate(const CertificateDer* certificate, KeychainErrorText* error) {
  return onGroup(certificate, error, [&](platform::Keychain& keychain, const std::string& group) {
    return deleteResult(keychain.deleteCertificate(group, *certificate), error);
  });
}

void keychainUpdateIdentityAccessibility(KeychainErrorText* error) {
  const auto group = accessGroup(error);
  if (!group) return;
  const auto refs = keychainCopyIdentityRefs(error);
  if (!refs) return;
  for (const auto& ref : *refs) {
    const KeychainStatus s = platform::processKeychain()->updateIdentityAccessibility(
        *group, ref, platform::KeychainAccessibility::AfterFirstUnlock);
    if (s != platform::kKeychainSuccess && s != platform::kKeychainItemNotFound) {
      setError(error, "Could not update properties of keychain certificates (error " + std::to_string(s) + ")");
    }
  }
}

Status certImportPkcs12(KeychainIdentity* identity, const std::vector<uint8_t>* data, const std::string* passphrase,
                        KeychainErrorText* error) {
  if (!identity || !data) {
    setError(error, kMissingParameters);
    return kStatusFail;
  }
  std::vector<platform::Pkcs12Item> items;
  const KeychainStatus s = platform::importPkcs12(*data, passphrase ? *passphrase : std::string(), &items);
  if (s == platform::kKeychainAuthFailed) {
    setError(error, "Access denied");
    return kStatusAccessDenied;
  }
  if (s != platform::kKeychainSuccess) {
    setError(error, "Certificate import failed");
    return kStatusFail;
  }
  if (items.empty()) {
    setError(error, "Certificate imported but identity not found");
    return kStatusFail;
  }
  if (!items.front().identity) {
    setError(error, "Identity not found in certificate");
    return kStatusFail;
  }
  *identity = std::move(*items.front().identity);
  return kStatusSuccess;
}

// --- server chains -------------------------------------------------------------------------

bool certNameMatchesHost(const std::string& name, const std::string& host) {
  if (host.empty()) return false;
  const std::string n = lowercaseText(name);
  const std::string h = lowercaseText(host);
  if (n == h) return true;
  const bool endsWithHost = n.size() > h.size() && n.compare(n.size() - h.size(), h.size(), h) == 0;
  // A host given with a leading dot (".example.com") brings its own label
  // boundary: it stands for the names below that domain.
  if (h.front() == '.') return h.size() > 1 && endsWithHost;
  return endsWithHost && n[n.size() - h.size() - 1] == '.';
}

Status certValidateServerChain(const std::vector<uint8_t>* chainData, bool validate, const char* host, bool* valid) {
  bool dummy = false;
  bool& ok = valid ? *valid : dummy;
  ok = false;
  const std::string hostName = host ? host : "";
  if (!validate) evt::report(EV_SSI_CERT_VALIDATION_DISABLED, kEvtLevelWarning);
  if (!validate && hostName.empty()) {
    ok = true;
    return kStatusSuccess;
  }
  logDebugText(kCertEventCategory, "Validating certificate");
  if (!chainData) return kStatusCertNoInput;
  const std::vector<CertificateDer> chain = splitChain(*chainData);
  if (chain.empty()) return kStatusCertNoInput;
  for (const auto& cert : chain) {
    logDebugText(kCertEventCategory, "Dumping certificate");
    certLogProperties(cert);
  }

  Status result = kStatusSuccess;
  if (!hostName.empty()) {
    const X509Holder leaf(chain.front());
    if (leaf.empty()) return kStatusCertNoInput;
    if (certificateMatchesHost(leaf, hostName)) {
      ok = true;
    } else {
      result = kStatusCertHostMismatch;
    }
  } else {
    ok = true;
  }
  if (!validate || !ok) return result;

  // Only self-signed certificates of the group that are really signed by their
  // own key may stand in for the system's anchors.
  std::vector<CertificateDer> anchors;
  if (auto selfSigned = certCopySelfSignedCertificates(nullptr)) {
    for (auto& cert : *selfSigned) {
      if (!platform::certificateIsSelfSigned(cert)) continue;
      evt::report(EV_SSI_ADD_CERT_TO_TRUST, kEvtLevelDebug, certCopySubjectSummary(&cert).value_or(""));
      anchors.push_back(std::move(cert));
    }
  }
  if (!anchors.empty()) {
    evt::report(EV_SSI_CERT_CUSTOM_ANCHORS, kEvtLevelInfo, static_cast<uint32_t>(anchors.size()));
  }
  std::string description;
  const KeychainStatus s =
      platform::processKeychain()->evaluateTrust(chain, anchors.empty() ? nullptr : &anchors, &description);
  if (s == platform::kKeychainSuccess) {
    evt::report(EV_SSI_CERT_VALIDATE_RESULT, kEvtLevelDebug, "success");
    ok = true;
    return kStatusSuccess;
  }
  evt::report(EV_SSI_CERT_VALIDATE_RESULT, kEvtLevelInfo, description.empty() ? std::to_string(s) : description);
  ok = false;
  return kStatusCertNotTrusted;
}

}  // namespace krv
