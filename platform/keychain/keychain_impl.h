// File keychain: each item is one file (0600) in the folder of its access
// group (0700) under a root directory, replaced atomically on every change:
// generic passwords "genp-<service>-<account>.item", certificates
// "cert-<digest>.item" and private keys "key-<digest>.item", where the digest
// is the SHA-256 of the certificate the key belongs to. Changes of one access
// group serialise on the group's lock file, across threads and processes.
//
// An access group may be shared with the members of a group of users
// (shareKeychainGroup): its folder is then 02770 with that group, and every
// file the keychain writes there is 0660 and takes the folder's group, so the
// daemon (root) and the desktop application (a member) both add, list and
// remove its items. Everything else stays private.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/files/private_files.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/keychain_item_file.h"
#include "platform/keychain/trust.h"

namespace krv::platform {

class KeychainImpl final : public Keychain {
 public:
  explicit KeychainImpl(std::string root,
                        TrustAnchorSource systemAnchors = TrustAnchorSource::fromEnvironment());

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

 private:
  std::string groupDirectory(const GenericPasswordKey& key) const;
  // Checks the group's name, makes its folder and takes its lock file.
  KeychainStatus lockGroup(const std::string& accessGroup, std::unique_ptr<FileLock>* lock) const;
  std::string itemPath(const GenericPasswordKey& key) const;
  KeychainStatus read(const GenericPasswordKey& key, GenericPasswordItem* out) const;
  KeychainStatus write(const GenericPasswordKey& key, KeychainAccessibility accessibility,
                       std::span<const uint8_t> data) const;

  // Certificate ("cert-") and key ("key-") item files of a group.
  std::string blobPath(const std::string& accessGroup, const char* prefix, const std::string& digestName) const;
  // Digest names of the group's certificate items, sorted.
  std::vector<std::string> certificateNames(const std::string& accessGroup) const;
  KeychainStatus readBlob(const std::string& path, BlobClass itemClass, KeychainAccessibility* accessibility,
                          std::vector<uint8_t>* data) const;

  // 0660 in a shared group's folder (set-group-id), else 0600.
  mode_t fileMode(const std::string& accessGroup) const;

  std::string root_;
  TrustAnchorSource systemAnchors_;
};

// Opens the access group of the keychain at `root` to the members of
// `group`: the root folder becomes 0750 with that group (so its members may
// enter it and list the group names; the other groups' folders stay 0700),
// the access group's folder 02770 with that group (made when missing), and
// the files in it 0660 with that group. A link where a folder should be is
// refused. False when a step fails.
bool shareKeychainGroup(const std::string& root, const std::string& accessGroup, gid_t group);

}  // namespace krv::platform
