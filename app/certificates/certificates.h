// The client certificates and identities that a VPN profile can name for
// certificate authentication: KRVCertificate wraps one certificate and reads
// the fields shown to the user and written to the support archive;
// KRVIdentity is an identity (certificate and private key) known by its
// keychain persistent reference, managed in the application group's shared
// access group; KRVMacCertificate is the entry with which the configuration
// editor offers the identities for selection.
//
// The keychain is the process keychain (platform/keychain): in the
// application the daemon's keychain root ($KRV_KEYCHAIN_ROOT), whose shared
// group the daemon opens to the application's group (shareKeychainGroup).
// Parsing and the queries on the shared group are those of util/keychain.
// Nothing here keeps state beyond the objects; any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"
#include "platform/plist/property_list.h"
#include "core/status.h"

namespace krv::app {

using platform::CertificateDer;
using platform::PersistentRef;

class KRVCertificate {
 public:
  explicit KRVCertificate(std::optional<CertificateDer> certificate = std::nullopt);
  virtual ~KRVCertificate() = default;
  KRVCertificate(const KRVCertificate&) = default;
  KRVCertificate& operator=(const KRVCertificate&) = default;

  const std::optional<CertificateDer>& certificateRef() const { return certificate_; }
  void setCertificateRef(std::optional<CertificateDer> certificate) { certificate_ = std::move(certificate); }

  // Each none without a certificate or when the field cannot be read.
  std::optional<std::string> issuedToCommonName() const;
  std::optional<std::string> issuerCommonName() const;
  // The user principal name, else an e-mail address, else "host/" and a DNS
  // name (of at most 248 characters), else the common name ("host/" in front
  // when it holds a dot and no "@" and is at most 248 characters).
  std::optional<std::string> userName() const;
  std::optional<std::string> subjectSummary() const;
  // "cert://dummyURL" whenever there is a certificate.
  std::optional<std::string> url() const;
  std::optional<std::chrono::sys_seconds> expirationDate() const;

  // Empty without a certificate; otherwise "Issued To", "Issued By",
  // "Expires" (a date), "User", "Subject Summary" and "Reference", each the
  // empty text when its value is none.
  platform::PlistValue::Dictionary asDictionary() const;

  // Both have a certificate and the two are the same bytes.
  virtual bool isEqual(const KRVCertificate& other) const;
  // Removes this certificate from the shared group; false without one. A
  // message, when there is one, goes to `message` when given.
  virtual bool deleteFromKeychainWithError(std::string* message);

  // The shared group's certificates that are not an identity's certificate
  // (all of them when the group has no identity), in the keychain's order.
  // Failures other than "nothing found" are written as debug lines; the list
  // is then empty.
  static std::vector<KRVCertificate> certificatesFromKeychain();

 private:
  std::optional<CertificateDer> certificate_;
};

// Status codes of importIdentityFromData.
inline constexpr Status kImportNoInput = kStatusInvalidArg;           // 0x80000006
inline constexpr Status kImportWrongPassword = kStatusAccessDenied;   // 0x8000000C
inline constexpr Status kImportAlreadyInstalled = kStatusAlreadyExists;  // 0x80000003

class KRVIdentity final : public KRVCertificate {
 public:
  // Looks the identity up by its reference and takes its certificate (none
  // when the lookup fails or no reference is given).
  explicit KRVIdentity(std::optional<PersistentRef> persistentIdentityRef);

  const std::optional<PersistentRef>& persistentIdentityRef() const { return reference_; }

  // The other is an identity, this one has a reference, and the two
  // references are the same bytes.
  bool isEqual(const KRVCertificate& other) const override;
  // Removes the item with this reference from the shared group.
  bool deleteFromKeychainWithError(std::string* message) override;
  // Some identity of identitiesFromKeychain equals this one.
  bool isInTessaruKeychain() const;

  // The identities of the shared group, in the keychain's order.
  static std::vector<KRVIdentity> identitiesFromKeychain();
  // Imports a PKCS#12 file into the shared group: 0; kImportNoInput without
  // a password or data; kImportWrongPassword ("Access denied");
  // kImportAlreadyInstalled ("The certificate is already installed");
  // kStatusFail for anything else. The message goes to `message` when given,
  // else to the log at Debug. The password text is emptied (wiped) in every
  // case but the missing password.
  static Status importIdentityFromData(const std::optional<std::vector<uint8_t>>& data,
                                       std::optional<std::string>* password, std::string* message);

 private:
  std::optional<PersistentRef> reference_;
};

// One identity offered for selection: its persistent reference and label.
class KRVMacCertificate {
 public:
  const PersistentRef& persistentRef() const { return persistentRef_; }
  void setPersistentRef(PersistentRef reference) { persistentRef_ = std::move(reference); }
  const std::string& label() const { return label_; }
  void setLabel(std::string label) { label_ = std::move(label); }

  // Every identity the keychain gives this process, in any group, once
  // each, with a label, sorted by label (plain byte comparison). A failed
  // query (nothing found too) writes "There was an error reading the user
  // certificates: %d" at Debug and gives an empty list.
  static std::vector<KRVMacCertificate> certificates();
  // Runs certificates() on the global queue and calls the completion there.
  static void certificatesWithCompletionHandler(std::function<void(std::vector<KRVMacCertificate>)> completion);
  // The label of the identity: the keychain's label of an identity is its
  // certificate's subject common name. None for no reference, a failed
  // lookup (with the warning "Could not get certificate attributes from
  // keychain. Return code = %d.") or a certificate without a common name.
  static std::optional<std::string> labelForCertificate(const std::optional<PersistentRef>& reference);

 private:
  PersistentRef persistentRef_;
  std::string label_;
};

}  // namespace krv::app
