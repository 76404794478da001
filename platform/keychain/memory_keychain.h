// In-memory keychain for tests: the same answers as the file keychain, plus
// injected failures of reads and writes. Its system trust anchors are a list
// of certificates that tests set (none at first).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/keychain/keychain.h"
#include "platform/keychain/trust.h"

namespace krv::platform {

class MemoryKeychain final : public Keychain {
 public:
  KeychainStatus copyGenericPassword(const GenericPasswordKey& key, GenericPasswordItem* out) override;
  KeychainStatus addGenericPassword(const GenericPasswordKey& key, KeychainAccessibility accessibility,
                                    std::span<const uint8_t> data) override;
  KeychainStatus updateGenericPassword(const GenericPasswordKey& key, std::span<const uint8_t> data) override;
  KeychainStatus deleteGenericPassword(const GenericPasswordKey& key) override;
  KeychainStatus modifyGenericPassword(const GenericPasswordKey& key, KeychainAccessibility accessibilityWhenAdded,
                                       const Change& change) override;

  KeychainStatus copyIdentity(const PersistentRef& reference, KeychainIdentity* out) override;
  KeychainStatus copyIdentityRefs(const std::string& accessGroup, std::vector<PersistentRef>* out) override;
  KeychainStatus copyIdentityRefsOfAllGroups(std::vector<PersistentRef>* out) override;
  KeychainStatus copyCertificates(const std::string& accessGroup, std::vector<CertificateDer>* out) override;
  KeychainStatus addIdentity(const std::string& accessGroup, const KeychainIdentity& identity,
                             KeychainAccessibility accessibility, PersistentRef* reference) override;
  KeychainStatus addCertificate(const std::string& accessGroup, const CertificateDer& certificate,
                                KeychainAccessibility accessibility, PersistentRef* reference) override;
  KeychainStatus deleteItem(const std::string& accessGroup, const PersistentRef& reference) override;
  KeychainStatus deleteCertificate(const std::string& accessGroup, const CertificateDer& certificate) override;
  KeychainStatus updateIdentityAccessibility(const std::string& accessGroup, const PersistentRef& reference,
                                             KeychainAccessibility accessibility) override;
  KeychainStatus evaluateTrust(const std::vector<CertificateDer>& chain, const std::vector<CertificateDer>* anchors,
                               std::string* error) override;

  // The anchors that stand for the system's.
  void setSystemAnchors(std::vector<CertificateDer> anchors);
  // The accessibility with which the group holds the certificate; false when
  // it does not hold it.
  bool certificateAccessibility(const std::string& accessGroup, const CertificateDer& certificate,
                                KeychainAccessibility* out);

  // The next `count` reads (copies, listings and the reads of
  // read-modify-writes) fail with `status`.
  void failReads(KeychainStatus status, int count);
  // Every write (adds, updates and deletes of certificates and identities
  // too) fails with `status` while it is non-zero.
  void failWrites(KeychainStatus status);
  // Number of successful writes so far.
  int writeCount();
  // Runs `action` once, at the start of the next read-modify-write (before
  // its lock and read): another writer that slips in between a caller's
  // earlier read and its change. The action may use the keychain.
  void runBeforeNextModify(std::function<void()> action);

 private:
  using Id = std::tuple<std::string, std::string, std::string>;
  static Id idOf(const GenericPasswordKey& key) { return {key.accessGroup, key.service, key.account}; }
  KeychainStatus readLocked(const GenericPasswordKey& key, GenericPasswordItem* out);
  // True when an injected read failure is due; takes it and sets `status`.
  bool takeReadFailure(KeychainStatus* status);

  struct CertEntry {
    CertificateDer der;
    KeychainAccessibility accessibility;
  };
  struct KeyEntry {
    SecretBytes key;
    KeychainAccessibility accessibility;
  };
  using BlobId = std::pair<std::string, std::string>;  // group, digest name

  std::mutex mu_;
  std::map<Id, GenericPasswordItem> items_;
  std::map<BlobId, CertEntry> certificates_;
  std::map<BlobId, KeyEntry> keys_;
  TrustAnchorSource systemAnchors_ = TrustAnchorSource::fromCertificates({});
  KeychainStatus readFailure_ = kKeychainSuccess;
  int readFailures_ = 0;
  KeychainStatus writeFailure_ = kKeychainSuccess;
  int writes_ = 0;
  std::function<void()> beforeNextModify_;
};

}  // namespace krv::platform
