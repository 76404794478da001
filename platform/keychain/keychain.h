// Keychain: secret items kept apart from the settings, per access group.
//
// This layer holds generic-password items (class, access group, service,
// account, accessibility, data) and answers with the platform's keychain
// status codes. Keychain is the interface the engine calls; KeychainImpl keeps
// items as files (keychain_impl.h), MemoryKeychain keeps them in memory
// (memory_keychain.h). Identities and certificates join this interface later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace krv::platform {

// Keychain status codes, as the platform defines them.
using KeychainStatus = int32_t;
constexpr KeychainStatus kKeychainSuccess = 0;
constexpr KeychainStatus kKeychainIoError = -36;         // the store cannot be read or written
constexpr KeychainStatus kKeychainBadParameter = -50;    // invalid access group, service or account
constexpr KeychainStatus kKeychainDuplicateItem = -25299;
constexpr KeychainStatus kKeychainItemNotFound = -25300;
constexpr KeychainStatus kKeychainDecodeError = -26275;  // a stored item cannot be decoded

// When an item may be read.
enum class KeychainAccessibility : uint8_t {
  WhenUnlocked = 0,
  AfterFirstUnlock = 1,
  AfterFirstUnlockThisDeviceOnly = 2,
  WhenUnlockedThisDeviceOnly = 3,
};

// What names one generic-password item.
struct GenericPasswordKey {
  std::string accessGroup;
  std::string service;
  std::string account;
};

struct GenericPasswordItem {
  GenericPasswordKey key;
  KeychainAccessibility accessibility = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;
  std::vector<uint8_t> data;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The item with its attributes and data; kKeychainItemNotFound when absent.
  virtual KeychainStatus copyGenericPassword(const GenericPasswordKey& key, GenericPasswordItem* out) = 0;
  // Adds an item; kKeychainDuplicateItem when one exists under the key.
  virtual KeychainStatus addGenericPassword(const GenericPasswordKey& key, KeychainAccessibility accessibility,
                                            std::span<const uint8_t> data) = 0;
  // Replaces the data of an existing item; kKeychainItemNotFound when absent.
  virtual KeychainStatus updateGenericPassword(const GenericPasswordKey& key, std::span<const uint8_t> data) = 0;
  virtual KeychainStatus deleteGenericPassword(const GenericPasswordKey& key) = 0;

  // Read-modify-write of one item, serialised against every other change of
  // the access group, in this process and in others. `change` receives the
  // current item (null when absent) and fills the new data; a non-zero result
  // of `change` ends the call with that status and writes nothing. Otherwise
  // the item is updated, or added with `accessibilityWhenAdded` when absent.
  // A failure to read the current item other than absence ends the call with
  // that status before `change` runs.
  using Change = std::function<KeychainStatus(const GenericPasswordItem* current, std::vector<uint8_t>* data)>;
  virtual KeychainStatus modifyGenericPassword(const GenericPasswordKey& key,
                                               KeychainAccessibility accessibilityWhenAdded,
                                               const Change& change) = 0;
};

// The keychain of the process: a KeychainImpl at keychainRoot() unless one was
// installed. setProcessKeychain(null) restores the default. Install before
// other threads use it.
std::shared_ptr<Keychain> processKeychain();
void setProcessKeychain(std::shared_ptr<Keychain> keychain);

// Root of the file keychain: $KRV_KEYCHAIN_ROOT, else /var/lib/krv/keychain.
std::string keychainRoot();

}  // namespace krv::platform
