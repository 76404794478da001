#include "platform/keychain/keychain_impl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/files/private_files.h"
#include "platform/keychain/certificate_items.h"
#include "platform/keychain/keychain_item_file.h"
#include "core/clock.h"

namespace krv::platform {

namespace {

std::string hexName(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

KeychainImpl::KeychainImpl(std::string root, TrustAnchorSource systemAnchors)
    : root_(std::move(root)), systemAnchors_(std::move(systemAnchors)) {}

std::string KeychainImpl::groupDirectory(const GenericPasswordKey& key) const {
  return root_ + "/" + key.accessGroup;
}

KeychainStatus KeychainImpl::lockGroup(const std::string& accessGroup, std::unique_ptr<FileLock>* lock) const {
  if (!isSafePathComponent(accessGroup)) return kKeychainBadParameter;
  const std::string directory = root_ + "/" + accessGroup;
  if (!ensurePrivateDirectory(directory)) return kKeychainIoError;
  *lock = std::make_unique<FileLock>(directory + "/.lock", fileMode(accessGroup));
  return (*lock)->held() ? kKeychainSuccess : kKeychainIoError;
}

std::string KeychainImpl::itemPath(const GenericPasswordKey& key) const {
  // Service and account are hex-encoded, so no name can leave the folder.
  return groupDirectory(key) + "/genp-" + hexName(key.service) + "-" + hexName(key.account) + ".item";
}

KeychainStatus KeychainImpl::read(const GenericPasswordKey& key, GenericPasswordItem* out) const {
  WipedBytes bytes;
  const Status s = readWholeFile(itemPath(key), &bytes, 1u << 20);
  if (s == kStatusNotFound) return kKeychainItemNotFound;
  if (failed(s)) return kKeychainIoError;
  GenericPasswordItem item;
  const KeychainStatus d = decodeKeychainItem(bytes, &item);
  if (d != kKeychainSuccess) return d;
  if (item.key.service != key.service || item.key.account != key.account) return kKeychainDecodeError;
  item.key.accessGroup = key.accessGroup;
  if (out) *out = std::move(item);
  return kKeychainSuccess;
}

KeychainStatus KeychainImpl::write(const GenericPasswordKey& key, KeychainAccessibility accessibility,
                                   std::span<const uint8_t> data) const {
  GenericPasswordItem item;
  item.key = key;
  item.accessibility = accessibility;
  item.data.assign(data.begin(), data.end());
  const WipedBytes bytes = encodeKeychainItem(item);
  return succeeded(writeFileAtomically(itemPath(key), bytes, nullptr, fileMode(key.accessGroup))) ? kKeychainSuccess
                                                                                                  : kKeychainIoError;
}

KeychainStatus KeychainImpl::copyGenericPassword(const GenericPasswordKey& key, GenericPasswordItem* out) {
  if (!isSafePathComponent(key.accessGroup)) return kKeychainBadParameter;
  return read(key, out);
}

KeychainStatus KeychainImpl::addGenericPassword(const GenericPasswordKey& key, KeychainAccessibility accessibility,
                                                std::span<const uint8_t> data) {
  return modifyGenericPassword(key, accessibility,
                               [&](const GenericPasswordItem* current, WipedBytes* next) {
                                 if (current) return kKeychainDuplicateItem;
                                 next->assign(data.begin(), data.end());
                                 return kKeychainSuccess;
                               });
}

KeychainStatus KeychainImpl::updateGenericPassword(const GenericPasswordKey& key, std::span<const uint8_t> data) {
  return modifyGenericPassword(key, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly,
                               [&](const GenericPasswordItem* current, WipedBytes* next) {
                                 if (!current) return kKeychainItemNotFound;
                                 next->assign(data.begin(), data.end());
                                 return kKeychainSuccess;
                               });
}

KeychainStatus KeychainImpl::deleteGenericPassword(const GenericPasswordKey& key) {
  std::unique_ptr<FileLock> lock;
  if (const KeychainStatus s = lockGroup(key.accessGroup, &lock); s != kKeychainSuccess) return s;
  if (::unlink(itemPath(key).c_str()) == 0) return kKeychainSuccess;
  return errno == ENOENT ? kKeychainItemNotFound : kKeychainIoError;
}

KeychainStatus KeychainImpl::modifyGenericPassword(const GenericPasswordKey& key,
                                                   KeychainAccessibility accessibilityWhenAdded,
                                                   const Change& change) {
  std::unique_ptr<FileLock> lock;
  if (const KeychainStatus s = lockGroup(key.accessGroup, &lock); s != kKeychainSuccess) return s;
  GenericPasswordItem current;
  const KeychainStatus r = read(key, &current);
  if (r != kKeychainSuccess && r != kKeychainItemNotFound) return r;
  const bool exists = r == kKeychainSuccess;
  WipedBytes next;
  const KeychainStatus c = change(exists ? &current : nullptr, &next);
  if (c != kKeychainSuccess) return c;
  return write(key, exists ? current.accessibility : accessibilityWhenAdded, next);
}

// --- certificates and identities ---------------------------------------------------

namespace {

constexpr char kCertPrefix[] = "cert-";
constexpr char kKeyPrefix[] = "key-";

KeychainStatus unlinkStatus(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return kKeychainSuccess;
  return errno == ENOENT ? kKeychainItemNotFound : kKeychainIoError;
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

KeychainStatus writeBlob(const std::string& path, BlobClass itemClass, KeychainAccessibility accessibility,
                         std::span<const uint8_t> data, mode_t mode) {
  const WipedBytes bytes = encodeBlobItem(itemClass, accessibility, data);
  return succeeded(writeFileAtomically(path, bytes, nullptr, mode)) ? kKeychainSuccess : kKeychainIoError;
}

}  // namespace

std::string KeychainImpl::blobPath(const std::string& accessGroup, const char* prefix,
                                   const std::string& digestName) const {
  return root_ + "/" + accessGroup + "/" + prefix + digestName + ".item";
}

std::vector<std::string> KeychainImpl::certificateNames(const std::string& accessGroup) const {
  std::vector<std::string> names;
  DIR* dir = ::opendir((root_ + "/" + accessGroup).c_str());
  if (!dir) return names;
  constexpr size_t kPrefix = sizeof kCertPrefix - 1;
  constexpr size_t kSuffix = 5;  // ".item"
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() == kPrefix + 64 + kSuffix && name.compare(0, kPrefix, kCertPrefix) == 0 &&
        name.compare(name.size() - kSuffix, kSuffix, ".item") == 0) {
      names.push_back(name.substr(kPrefix, 64));
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

KeychainStatus KeychainImpl::readBlob(const std::string& path, BlobClass itemClass,
                                      KeychainAccessibility* accessibility, std::vector<uint8_t>* data) const {
  WipedBytes bytes;
  const Status s = readWholeFile(path, &bytes, 1u << 20);
  if (s == kStatusNotFound) return kKeychainItemNotFound;
  if (failed(s)) return kKeychainIoError;
  return decodeBlobItem(bytes, itemClass, accessibility, data);
}

KeychainStatus KeychainImpl::copyIdentity(const PersistentRef& reference, KeychainIdentity* out) {
  DecodedRef ref;
  if (!decodePersistentRef(reference, &ref)) return kKeychainBadParameter;
  if (ref.kind != KeychainItemKind::Identity) return kKeychainItemNotFound;
  const std::string name = digestName(ref.digest);
  KeychainIdentity identity;
  KeychainStatus s = readBlob(blobPath(ref.accessGroup, kCertPrefix, name), BlobClass::Certificate, nullptr,
                              &identity.certificate);
  if (s != kKeychainSuccess) return s;
  std::vector<uint8_t> key;
  s = readBlob(blobPath(ref.accessGroup, kKeyPrefix, name), BlobClass::PrivateKey, nullptr, &key);
  identity.privateKey = SecretBytes(key);
  if (!key.empty()) ::explicit_bzero(key.data(), key.size());
  if (s != kKeychainSuccess) return s;
  if (certificateDigest(identity.certificate) != ref.digest) return kKeychainDecodeError;
  if (out) *out = std::move(identity);
  return kKeychainSuccess;
}

KeychainStatus KeychainImpl::copyIdentityRefs(const std::string& accessGroup, std::vector<PersistentRef>* out) {
  if (!isSafePathComponent(accessGroup)) return kKeychainBadParameter;
  std::vector<PersistentRef> refs;
  for (const auto& name : certificateNames(accessGroup)) {
    if (!fileExists(blobPath(accessGroup, kKeyPrefix, name))) continue;
    CertificateDer der;
    if (readBlob(blobPath(accessGroup, kCertPrefix, name), BlobClass::Certificate, nullptr, &der) !=
        kKeychainSuccess) {
      continue;  // removed meanwhile, or damaged: not an identity to offer
    }
    refs.push_back(encodePersistentRef(KeychainItemKind::Identity, accessGroup, certificateDigest(der)));
  }
  if (refs.empty()) return kKeychainItemNotFound;
  if (out) *out = std::move(refs);
  return kKeychainSuccess;
}

KeychainStatus KeychainImpl::copyIdentityRefsOfAllGroups(std::vector<PersistentRef>* out) {
  std::vector<std::string> groups;
  if (DIR* dir = ::opendir(root_.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (isSafePathComponent(name) && name[0] != '.') groups.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(groups.begin(), groups.end());
  std::vector<PersistentRef> refs;
  for (const std::string& group : groups) {
    std::vector<PersistentRef> ofGroup;
    // A group folder this process may not enter lists nothing.
    if (copyIdentityRefs(group, &ofGroup) == kKeychainSuccess) {
      refs.insert(refs.end(), ofGroup.begin(), ofGroup.end());
    }
  }
  if (refs.empty()) return kKeychainItemNotFound;
  if (out) *out = std::move(refs);
  return kKeychainSuccess;
}

KeychainStatus KeychainImpl::copyCertificates(const std::string& accessGroup, std::vector<CertificateDer>* out) {
  if (!isSafePathComponent(accessGroup)) return kKeychainBadParameter;
  std::vector<CertificateDer> certificates;
  for (const auto& name : certificateNames(accessGroup)) {
    CertificateDer der;
    if (readBlob(blobPath(accessGroup, kCertPrefix, name), BlobClass::Certificate, nullptr, &der) ==
        kKeychainSuccess) {
      certificates.push_back(std::move(der));
    }
  }
  if (certificates.empty()) return kKeychainItemNotFound;
  if (out) *out = std::move(certificates);
  return kKeychainSuccess;
}

KeychainStatus KeychainImpl::addIdentity(const std::string& accessGroup, const KeychainIdentity& identity,
                                         KeychainAccessibility accessibility, PersistentRef* reference) {
  if (!isSafePathComponent(accessGroup) || !identityKeyMatches(identity)) return kKeychainBadParameter;
  std::unique_ptr<FileLock> lock;
  if (const KeychainStatus s = lockGroup(accessGroup, &lock); s != kKeychainSuccess) return s;
  const CertificateDigest digest = certificateDigest(identity.certificate);
  const std::string name = digestName(digest);
  const std::string certPath = blobPath(accessGroup, kCertPrefix, name);
  const std::string keyPath = blobPath(accessGroup, kKeyPrefix, name);
  const bool haveCert = fileExists(certPath);
  if (haveCert && fileExists(keyPath)) return kKeychainDuplicateItem;
  // The key goes first: a certificate item never claims a key that is not there.
  const mode_t mode = fileMode(accessGroup);
  KeychainStatus s = writeBlob(keyPath, BlobClass::PrivateKey, accessibility, identity.privateKey.bytes(), mode);
  if (s == kKeychainSuccess && !haveCert) {
    s = writeBlob(certPath, BlobClass::Certificate, accessibility, identity.certificate, mode);
    if (s != kKeychainSuccess) ::unlink(keyPath.c_str());
  }
  if (s == kKeychainSuccess && reference) {
    *reference = encodePersistentRef(KeychainItemKind::Identity, accessGroup, digest);
  }
  return s;
}

KeychainStatus KeychainImpl::addCertificate(const std::string& accessGroup, const CertificateDer& certificate,
                                            KeychainAccessibility accessibility, PersistentRef* reference) {
  if (!isSafePathComponent(accessGroup) || !isCertificateDer(certificate)) return kKeychainBadParameter;
  std::unique_ptr<FileLock> lock;
  if (const KeychainStatus s = lockGroup(accessGroup, &lock); s != kKeychainSuccess) return s;
  const CertificateDigest digest = certificateDigest(certificate);
  const std::string certPath = blobPath(accessGroup, kCertPrefix, digestName(digest));
  if (fileExists(certPath)) return kKeychainDuplicateItem;
  const KeychainStatus s =
      writeBlob(certPath, BlobClass::Certificate, accessibility, certificate, fileMode(accessGroup));
  if (s == kKeychainSuccess && reference) {
    *reference = encodePersistentRef(KeychainItemKind::Certificate, accessGroup, digest);
  }
  return s;
}

KeychainStatus KeychainImpl::deleteItem(const std::string& accessGroup, const PersistentRef& reference) {
  if (!isSafePathComponent(accessGroup)) return kKeychainBadParameter;
  DecodedRef ref;
  if (!decodePersistentRef(reference, &ref)) return kKeychainBadParameter;
  if (ref.accessGroup != accessGroup) return kKeychainItemNotFound;
  std::unique_ptr<FileLock> lock;
  if (const KeychainStatus s = lockGroup(accessGroup, &lock); s != kKeychainSuccess) return s;
  const std::string name = digestName(ref.digest);
  const std::string certPath = blobPath(accessGroup, kCertPrefix, name);
  if (ref.kind == KeychainItemKind::Certificate) return unlinkStatus(certPath);
  const std::string keyPath = blobPath(accessGroup, kKeyPrefix, name);
  if (!fileExists(certPath) || !fileExists(keyPath)) return kKeychainItemNotFound;
  const KeychainStatus s = unlinkStatus(certPath);
  if (s != kKeychainSuccess) return s;
  return unlinkStatus(keyPath);
}

KeychainStatus KeychainImpl::deleteCertificate(const std::string& accessGroup, const CertificateDer& certificate) {
  std::unique_ptr<FileLock> lock;
  if (const KeychainStatus s = lockGroup(accessGroup, &lock); s != kKeychainSuccess) return s;
  return unlinkStatus(blobPath(accessGroup, kCertPrefix, digestName(certificateDigest(certificate))));
}

KeychainStatus KeychainImpl::updateIdentityAccessibility(const std::string& accessGroup,
                                                         const PersistentRef& reference,
                                                         KeychainAccessibility accessibility) {
  if (!isSafePathComponent(accessGroup)) return kKeychainBadParameter;
  DecodedRef ref;
  if (!decodePersistentRef(reference, &ref)) return kKeychainBadParameter;
  if (ref.accessGroup != accessGroup || ref.kind != KeychainItemKind::Identity) return kKeychainItemNotFound;
  std::unique_ptr<FileLock> lock;
  if (const KeychainStatus s = lockGroup(accessGroup, &lock); s != kKeychainSuccess) return s;
  const std::string name = digestName(ref.digest);
  const std::string certPath = blobPath(accessGroup, kCertPrefix, name);
  const std::string keyPath = blobPath(accessGroup, kKeyPrefix, name);
  CertificateDer der;
  std::vector<uint8_t> key;
  KeychainStatus s = readBlob(certPath, BlobClass::Certificate, nullptr, &der);
  if (s == kKeychainSuccess) s = readBlob(keyPath, BlobClass::PrivateKey, nullptr, &key);
  const mode_t mode = fileMode(accessGroup);
  if (s == kKeychainSuccess) s = writeBlob(keyPath, BlobClass::PrivateKey, accessibility, key, mode);
  if (s == kKeychainSuccess) s = writeBlob(certPath, BlobClass::Certificate, accessibility, der, mode);
  if (!key.empty()) ::explicit_bzero(key.data(), key.size());
  return s;
}

KeychainStatus KeychainImpl::evaluateTrust(const std::vector<CertificateDer>& chain,
                                           const std::vector<CertificateDer>* anchors, std::string* error) {
  const int64_t now = processClock().wallNs() / 1000000000;
  return verifyCertificateChain(chain, anchors, systemAnchors_, now, error);
}

mode_t KeychainImpl::fileMode(const std::string& accessGroup) const {
  struct stat st {};
  const bool shared = ::lstat((root_ + "/" + accessGroup).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                      (st.st_mode & S_ISGID) != 0;
  return shared ? 0660 : 0600;
}

bool shareKeychainGroup(const std::string& root, const std::string& accessGroup, gid_t group) {
  if (!isSafePathComponent(accessGroup) || !ensurePrivateDirectory(root)) return false;
  auto share = [group](const std::string& path, mode_t mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return ::chown(path.c_str(), static_cast<uid_t>(-1), group) == 0 && ::chmod(path.c_str(), mode) == 0;
  };
  const std::string folder = root + "/" + accessGroup;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (!share(root, 0750) || !share(folder, 02770)) return false;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir < 0) return false;
  bool ok = true;
  if (DIR* list = ::fdopendir(dir)) {
    while (const dirent* entry = ::readdir(list)) {
      // Through a descriptor of the file itself: a member of the group could
      // put a link in the place of a file, and a link is never followed.
      const int file = ::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (file < 0) continue;
      struct stat st {};
      if (::fstat(file, &st) == 0 && S_ISREG(st.st_mode)) {
        ok = ::fchown(file, static_cast<uid_t>(-1), group) == 0 && ::fchmod(file, 0660) == 0 && ok;
      }
      ::close(file);
    }
    ::closedir(list);  // closes `dir`
  } else {
    ::close(dir);
    ok = false;
  }
  return ok;
}

// --- the process keychain ----------------------------------------------------------

namespace {

std::mutex& processKeychainMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Keychain>& processKeychainSlot() {
  static std::shared_ptr<Keychain> slot;
  return slot;
}

}  // namespace

std::string keychainRoot() {
  const char* env = std::getenv("KRV_KEYCHAIN_ROOT");
  if (env && *env) return env;
  return "/var/lib/krv/keychain";
}

std::shared_ptr<Keychain> processKeychain() {
  std::lock_guard<std::mutex> g(processKeychainMutex());
  auto& slot = processKeychainSlot();
  if (!slot) slot = std::make_shared<KeychainImpl>(keychainRoot());
  return slot;
}

void setProcessKeychain(std::shared_ptr<Keychain> keychain) {
  std::lock_guard<std::mutex> g(processKeychainMutex());
  processKeychainSlot() = std::move(keychain);
}

}  // namespace krv::platform
