// File keychain: each generic-password item is one file (0600) in the folder
// of its access group (0700) under a root directory, replaced atomically on
// every change. Changes of one access group serialise on the group's lock
// file, across threads and processes.
#pragma once

#include <string>

#include "platform/keychain/keychain.h"

namespace krv::platform {

class KeychainImpl final : public Keychain {
 public:
  explicit KeychainImpl(std::string root);

  KeychainStatus copyGenericPassword(const GenericPasswordKey& key, GenericPasswordItem* out) override;
  KeychainStatus addGenericPassword(const GenericPasswordKey& key, KeychainAccessibility accessibility,
                                    std::span<const uint8_t> data) override;
  KeychainStatus updateGenericPassword(const GenericPasswordKey& key, std::span<const uint8_t> data) override;
  KeychainStatus deleteGenericPassword(const GenericPasswordKey& key) override;
  KeychainStatus modifyGenericPassword(const GenericPasswordKey& key, KeychainAccessibility accessibilityWhenAdded,
                                       const Change& change) override;

 private:
  std::string groupDirectory(const GenericPasswordKey& key) const;
  std::string itemPath(const GenericPasswordKey& key) const;
  KeychainStatus read(const GenericPasswordKey& key, GenericPasswordItem* out) const;
  KeychainStatus write(const GenericPasswordKey& key, KeychainAccessibility accessibility,
                       std::span<const uint8_t> data) const;

  std::string root_;
};

}  // namespace krv::platform
