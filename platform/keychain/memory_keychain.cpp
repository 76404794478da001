#include "platform/keychain/memory_keychain.h"

#include "platform/files/private_files.h"
#include "platform/keychain/certificate_items.h"
#include "core/clock.h"

namespace krv::platform {

bool MemoryKeychain::takeReadFailure(KeychainStatus* status) {
  if (readFailures_ <= 0) return false;
  --readFailures_;
  *status = readFailure_;
  return true;
}

KeychainStatus MemoryKeychain::readLocked(const GenericPasswordKey& key, GenericPasswordItem* out) {
  KeychainStatus injected;
  if (takeReadFailure(&injected)) return injected;
  auto it = items_.find(idOf(key));
  if (it == items_.end()) return kKeychainItemNotFound;
  if (out) *out = it->second;
  return kKeychainSuccess;
}

KeychainStatus MemoryKeychain::copyGenericPassword(const GenericPasswordKey& key, GenericPasswordItem* out) {
  std::lock_guard<std::mutex> g(mu_);
  return readLocked(key, out);
}

KeychainStatus MemoryKeychain::addGenericPassword(const GenericPasswordKey& key,
                                                  KeychainAccessibility accessibility,
                                                  std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> g(mu_);
  if (items_.count(idOf(key))) return kKeychainDuplicateItem;
  if (writeFailure_ != kKeychainSuccess) return writeFailure_;
  items_[idOf(key)] = GenericPasswordItem{key, accessibility, {data.begin(), data.end()}};
  ++writes_;
  return kKeychainSuccess;
}

KeychainStatus MemoryKeychain::updateGenericPassword(const GenericPasswordKey& key,
                                                     std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = items_.find(idOf(key));
  if (it == items_.end()) return kKeychainItemNotFound;
  if (writeFailure_ != kKeychainSuccess) return writeFailure_;
  it->second.data.assign(data.begin(), data.end());
  ++writes_;
  return kKeychainSuccess;
}

KeychainStatus MemoryKeychain::deleteGenericPassword(const GenericPasswordKey& key) {
  std::lock_guard<std::mutex> g(mu_);
  return items_.erase(idOf(key)) ? kKeychainSuccess : kKeychainItemNotFound;
}

KeychainStatus MemoryKeychain::modifyGenericPassword(const GenericPasswordKey& key,
                                                     KeychainAccessibility accessibilityWhenAdded,
                                                     const Change& change) {
  std::function<void()> before;
  {
    std::lock_guard<std::mutex> g(mu_);
    before = std::move(beforeNextModify_);
    beforeNextModify_ = nullptr;
  }
  if (before) before();
  std::lock_guard<std::mutex> g(mu_);
  GenericPasswordItem current;
  const KeychainStatus r = readLocked(key, &current);
  if (r != kKeychainSuccess && r != kKeychainItemNotFound) return r;
  const bool exists = r == kKeychainSuccess;
  WipedBytes next;
  const KeychainStatus c = change(exists ? &current : nullptr, &next);
  if (c != kKeychainSuccess) return c;
  if (writeFailure_ != kKeychainSuccess) return writeFailure_;
  auto& item = items_[idOf(key)];
  if (!exists) item = GenericPasswordItem{key, accessibilityWhenAdded, {}};
  item.data = std::move(next);
  ++writes_;
  return kKeychainSuccess;
}

KeychainStatus MemoryKeychain::copyIdentity(const PersistentRef& reference, KeychainIdentity* out) {
  std::lock_guard<std::mutex> g(mu_);
  KeychainStatus injected;
  if (takeReadFailure(&injected)) return injected;
  DecodedRef ref;
  if (!decodePersistentRef(reference, &ref)) return kKeychainBadParameter;
  if (ref.kind != KeychainItemKind::Identity) return kKeychainItemNotFound;
  const BlobId id{ref.accessGroup, digestName(ref.digest)};
  auto cert = certificates_.find(id);
  auto key = keys_.find(id);
  if (cert == certificates_.end() || key == keys_.end()) return kKeychainItemNotFound;
  if (out) *out = KeychainIdentity{cert->second.der, key->second.key};
  return kKeychainSuccess;
}

KeychainStatus MemoryKeychain::copyIdentityRefs(const std::string& accessGroup, std::vector<PersistentRef>* out) {
  std::lock_guard<std::mutex> g(mu_);
  if (!isSafePathComponent(accessGroup)) return kKeychainBadParameter;
  KeychainStatus injected;
  if (takeReadFailure(&injected)) return injected;
  std::vector<PersistentRef> refs;
  for (auto it = certificates_.lower_bound({accessGroup, ""}); it != certificates_.end() && it->first.first == accessGroup;
       ++it) {
    if (!keys_.count(it->first)) continue;
    refs.push_back(encodePersistentRef(KeychainItemKind::Identity, accessGroup, certificateDigest(it->second.der)));
  }
  if (refs.empty()) return kKeychainItemNotFound;
  if (out) *out = std::move(refs);
  return kKeychainSuccess;
}

KeychainStatus MemoryKeychain::copyIdentityRefsOfAllGroups(std::vector<PersistentRef>* out) {
  std::lock_guard<std::mutex> g(mu_);
  KeychainStatus injected;
  if (takeReadFailure(&injected)) return injected;
  std::vector<PersistentRef> refs;
  for (const auto& [id, entry] : certificates_) {  // ordered by group, then digest
    if (keys_.count(id)) {
      refs.push_back(encodePersistentRef(KeychainItemKind::Identity, id.first, certificateDigest(entry.der)));
    }
  }
  if (refs.empty()) return kKeychainItemNotFound;
  if (out) *out = std::move(refs);
  return kKeychainSuccess;
}

KeychainStatus MemoryKeychain::copyCertificates(const std::string& accessGroup, std::vector<CertificateDer>* out) {
  std::lock_guard<std::mutex> g(mu_);
  if (!isSafePathComponent(accessGroup)) return kKeychainBadParameter;
  KeychainStatus injected;
  if (takeReadFailure(&injected)) return injected;
  std::vector<CertificateDer> certificates;
  for (auto it = certificates_.lower_bound({accessGroup, ""}); it != certificates_.end() && it->first.first == accessGroup;
       ++it) {
    certificates.push_back(it->second.der);
  }
  if (certificates.empty()) return kKeychainItemNotFound;
  if (out) *out = std::move(certificates);
  return kKeychainSuccess;
}

KeychainStatus MemoryKeychain::addIdentity(const std::string& accessGroup, const KeychainIdentity& identity,
                                           KeychainAccessibility accessibility, PersistentRef* reference) {
  if (!isSafePathComponent(accessGroup) || !identityKeyMatches(identity)) return kKeychainBadParameter;
  std::lock_guard<std::mutex> g(mu_);
  const CertificateDigest digest = certificateDigest(identity.certificate);
  const BlobId id{accessGroup, digestName(digest)};
  const bool haveCert = certificates_.count(id) != 0;
  if (haveCert && keys_.count(id)) return kKeychainDuplicateItem;
  if (writeFailure_ != kKeychainSuccess) return writeFailure_;
  keys_[id] = KeyEntry{identity.privateKey, accessibility};
  if (!haveCert) certificates_[id] = CertEntry{identity.certificate, accessibility};
  ++writes_;
  if (reference) *reference = encodePersistentRef(KeychainItemKind::Identity, accessGroup, digest);
  return kKeychainSuccess;
}

KeychainStatus MemoryKeychain::addCertificate(const std::string& accessGroup, const CertificateDer& certificate,
                                              KeychainAccessibility accessibility, PersistentRef* reference) {
  if (!isSafePathComponent(accessGroup) || !isCertificateDer(certificate)) return kKeychainBadParameter;
  std::lock_guard<std::mutex> g(mu_);
  const CertificateDigest digest = certificateDigest(certificate);
  const BlobId id{accessGroup, digestName(digest)};
  if (certificates_.count(id)) return kKeychainDuplicateItem;
  if (writeFailure_ != kKeychainSuccess) return writeFailure_;
  certificates_[id] = CertEntry{certificate, accessibility};
  ++writes_;
  if (reference) *reference = encodePersistentRef(KeychainItemKind::Certificate, accessGroup, digest);
  return kKeychainSuccess;
}

KeychainStatus MemoryKeychain::deleteItem(const std::string& accessGroup, const PersistentRef& reference) {
  if (!isSafePathComponent(accessGroup)) return kKeychainBadParameter;
  DecodedRef ref;
  if (!decodePersistentRef(reference, &ref)) return kKeychainBadParameter;
  std::lock_guard<std::mutex> g(mu_);
  if (ref.accessGroup != accessGroup) return kKeychainItemNotFound;
  const BlobId id{accessGroup, digestName(ref.digest)};
  if (!certificates_.count(id)) return kKeychainItemNotFound;
  if (ref.kind == KeychainItemKind::Identity && !keys_.count(id)) return kKeychainItemNotFound;
  if (writeFailure_ != kKeychainSuccess) return writeFailure_;
  certificates_.erase(id);
  if (ref.kind == KeychainItemKind::Identity) keys_.erase(id);
  return kKeychainSuccess;
}

KeychainStatus MemoryKeychain::deleteCertificate(const std::string& accessGroup, const CertificateDer& certificate) {
  if (!isSafePathComponent(accessGroup)) return kKeychainBadParameter;
  std::lock_guard<std::mutex> g(mu_);
  const BlobId id{accessGroup, digestName(certificateDigest(certificate))};
  if (!certificates_.count(id)) return kKeychainItemNotFound;
  if (writeFailure_ != kKeychainSuccess) return writeFailure_;
  certificates_.erase(id);
  return kKeychainSuccess;
}

KeychainStatus MemoryKeychain::updateIdentityAccessibility(const std::string& accessGroup,
                                                           const PersistentRef& reference,
                                                           KeychainAccessibility accessibility) {
  if (!isSafePathComponent(accessGroup)) return kKeychainBadParameter;
  DecodedRef ref;
  if (!decodePersistentRef(reference, &ref)) return kKeychainBadParameter;
  std::lock_guard<std::mutex> g(mu_);
  if (ref.accessGroup != accessGroup || ref.kind != KeychainItemKind::Identity) return kKeychainItemNotFound;
  const BlobId id{accessGroup, digestName(ref.digest)};
  auto cert = certificates_.find(id);
  auto key = keys_.find(id);
  if (cert == certificates_.end() || key == keys_.end()) return kKeychainItemNotFound;
  if (writeFailure_ != kKeychainSuccess) return writeFailure_;
  cert->second.accessibility = accessibility;
  key->second.accessibility = accessibility;
  ++writes_;
  return kKeychainSuccess;
}

KeychainStatus MemoryKeychain::evaluateTrust(const std::vector<CertificateDer>& chain,
                                             const std::vector<CertificateDer>* anchors, std::string* error) {
  TrustAnchorSource system;
  {
    std::lock_guard<std::mutex> g(mu_);
    system = systemAnchors_;
  }
  return verifyCertificateChain(chain, anchors, system, processClock().wallNs() / 1000000000, error);
}

void MemoryKeychain::setSystemAnchors(std::vector<CertificateDer> anchors) {
  std::lock_guard<std::mutex> g(mu_);
  systemAnchors_ = TrustAnchorSource::fromCertificates(std::move(anchors));
}

bool MemoryKeychain::certificateAccessibility(const std::string& accessGroup, const CertificateDer& certificate,
                                              KeychainAccessibility* out) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = certificates_.find({accessGroup, digestName(certificateDigest(certificate))});
  if (it == certificates_.end()) return false;
  *out = it->second.accessibility;
  return true;
}

void MemoryKeychain::failReads(KeychainStatus status, int count) {
  std::lock_guard<std::mutex> g(mu_);
  readFailure_ = status;
  readFailures_ = count;
}

void MemoryKeychain::failWrites(KeychainStatus status) {
  std::lock_guard<std::mutex> g(mu_);
  writeFailure_ = status;
}

int MemoryKeychain::writeCount() {
  std::lock_guard<std::mutex> g(mu_);
  return writes_;
}

void MemoryKeychain::runBeforeNextModify(std::function<void()> action) {
  std::lock_guard<std::mutex> g(mu_);
  beforeNextModify_ = std::move(action);
}

}  // namespace krv::platform
