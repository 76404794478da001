#include "app/certificates/certificates.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <set>

#include "app/log/event_log.h"
#include "platform/dispatch/dispatch.h"
#include "util/keychain/keychain_certificates.h"

namespace krv::app {

namespace {

constexpr int64_t kCertificateUnixTo2001 = 978307200;  // seconds from 1970-01-01 to 2001-01-01

platform::PlistValue textOrEmpty(const std::optional<std::string>& text) { return text.value_or(std::string()); }

void logDebugMessage(const KeychainErrorText& message) {
  if (message) KRVEventLog::instance().debug(*message);
}

void giveMessage(const KeychainErrorText& message, std::string* out) {
  if (message && out) *out = *message;
}

void wipeText(std::string& text) {
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace

// --- KRVCertificate ----------------------------------------------------------------

KRVCertificate::KRVCertificate(std::optional<CertificateDer> certificate) : certificate_(std::move(certificate)) {}

std::optional<std::string> KRVCertificate::issuedToCommonName() const {
  return certificate_ ? certCopySubjectCN(&*certificate_) : std::nullopt;
}

std::optional<std::string> KRVCertificate::issuerCommonName() const {
  return certificate_ ? certCopyIssuerCN(&*certificate_) : std::nullopt;
}

std::optional<std::string> KRVCertificate::userName() const {
  return certificate_ ? certCopyHostName(&*certificate_) : std::nullopt;
}

std::optional<std::string> KRVCertificate::subjectSummary() const {
  return certificate_ ? certCopySubjectSummary(&*certificate_) : std::nullopt;
}

std::optional<std::string> KRVCertificate::url() const {
  return certificate_ ? std::optional<std::string>(certPlaceholderUrl()) : std::nullopt;
}

std::optional<std::chrono::sys_seconds> KRVCertificate::expirationDate() const {
  return certificate_ ? certCopyExpiryDate(&*certificate_) : std::nullopt;
}

platform::PlistValue::Dictionary KRVCertificate::asDictionary() const {
  platform::PlistValue::Dictionary out;
  if (!certificate_) return out;
  out["Issued To"] = textOrEmpty(issuedToCommonName());
  out["Issued By"] = textOrEmpty(issuerCommonName());
  if (const auto expires = expirationDate()) {
    out["Expires"] = platform::PlistDate{
        static_cast<double>(expires->time_since_epoch().count() - kCertificateUnixTo2001)};
  } else {
    out["Expires"] = std::string();
  }
  out["User"] = textOrEmpty(userName());
  out["Subject Summary"] = textOrEmpty(subjectSummary());
  out["Reference"] = textOrEmpty(url());
  return out;
}

bool KRVCertificate::isEqual(const KRVCertificate& other) const {
  return certificate_ && other.certificate_ && *certificate_ == *other.certificate_;
}

bool KRVCertificate::deleteFromKeychainWithError(std::string* message) {
  if (!certificate_) return false;
  KeychainErrorText error;
  const bool removed = succeeded(keychainDeleteCertificate(&*certificate_, &error));
  giveMessage(error, message);
  return removed;
}

std::vector<KRVCertificate> KRVCertificate::certificatesFromKeychain() {
  KeychainErrorText error;
  const auto certificates = keychainCopyCertificatesWithoutIdentity(&error);
  std::vector<KRVCertificate> out;
  if (!certificates) {
    logDebugMessage(error);
    return out;
  }
  for (const auto& der : *certificates) out.emplace_back(der);
  return out;
}

// --- KRVIdentity -------------------------------------------------------------------

KRVIdentity::KRVIdentity(std::optional<PersistentRef> persistentIdentityRef)
    : reference_(std::move(persistentIdentityRef)) {
  if (!reference_) return;
  KeychainErrorText error;
  setCertificateRef(certCopyCertificateFromIdentity(&*reference_, &error));
}

bool KRVIdentity::isEqual(const KRVCertificate& other) const {
  const auto* identity = dynamic_cast<const KRVIdentity*>(&other);
  return identity && reference_ && identity->reference_ && *reference_ == *identity->reference_;
}

bool KRVIdentity::deleteFromKeychainWithError(std::string* message) {
  if (!reference_) return false;
  KeychainErrorText error;
  const bool removed = succeeded(keychainDeleteByPersistentRef(&*reference_, &error));
  giveMessage(error, message);
  return removed;
}

bool KRVIdentity::isInTessaruKeychain() const {
  const auto identities = identitiesFromKeychain();
  return std::any_of(identities.begin(), identities.end(),
                     [this](const KRVIdentity& identity) { return identity.isEqual(*this); });
}

std::vector<KRVIdentity> KRVIdentity::identitiesFromKeychain() {
  KeychainErrorText error;
  const auto refs = keychainCopyIdentityRefs(&error);
  std::vector<KRVIdentity> out;
  if (!refs) {
    logDebugMessage(error);
    return out;
  }
  for (const auto& ref : *refs) out.emplace_back(ref);
  return out;
}

Status KRVIdentity::importIdentityFromData(const std::optional<std::vector<uint8_t>>& data,
                                           std::optional<std::string>* password, std::string* message) {
  if (!password || !*password) return kImportNoInput;
  Status status = kImportNoInput;
  KeychainErrorText error;
  if (data) {
    KeychainIdentity identity;
    status = certImportPkcs12(&identity, &*data, &**password, &error);
    if (succeeded(status)) status = keychainAddIdentity(&identity, &error);
    if (status != kStatusSuccess && status != kImportWrongPassword && status != kImportAlreadyInstalled) {
      status = kStatusFail;
    }
  }
  if (error) {
    if (message) {
      *message = *error;
    } else {
      KRVEventLog::instance().debug(*error);
    }
  }
  wipeText(**password);
  return status;
}

// --- KRVMacCertificate -----------------------------------------------------------------

std::vector<KRVMacCertificate> KRVMacCertificate::certificates() {
  std::vector<PersistentRef> refs;
  const platform::KeychainStatus status = platform::processKeychain()->copyIdentityRefsOfAllGroups(&refs);
  std::vector<KRVMacCertificate> out;
  if (status != platform::kKeychainSuccess) {
    KRVEventLog::instance().debug("There was an error reading the user certificates: " + std::to_string(status));
    return out;
  }
  std::set<PersistentRef> seen;
  for (const auto& ref : refs) {
    if (!seen.insert(ref).second) continue;
    const auto label = labelForCertificate(ref);
    if (!label) continue;
    KRVMacCertificate entry;
    entry.setPersistentRef(ref);
    entry.setLabel(*label);
    out.push_back(std::move(entry));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const KRVMacCertificate& a, const KRVMacCertificate& b) { return a.label() < b.label(); });
  return out;
}

void KRVMacCertificate::certificatesWithCompletionHandler(
    std::function<void(std::vector<KRVMacCertificate>)> completion) {
  if (!completion) return;
  dispatch::Dispatcher* dispatcher = dispatch::processDispatcher();
  if (!dispatcher) return;
  (void)dispatcher->globalQueue()->async([completion = std::move(completion)] { completion(certificates()); });
}

std::optional<std::string> KRVMacCertificate::labelForCertificate(const std::optional<PersistentRef>& reference) {
  if (!reference) return std::nullopt;
  platform::KeychainIdentity identity;
  const platform::KeychainStatus status = platform::processKeychain()->copyIdentity(*reference, &identity);
  if (status != platform::kKeychainSuccess) {
    KRVEventLog::instance().warning("Could not get certificate attributes from keychain. Return code = " +
                                    std::to_string(status) + ".");
    return std::nullopt;
  }
  return certCopySubjectCN(&identity.certificate);
}

}  // namespace krv::app
