// The shared keychain dictionary: a small dictionary of values that must
// survive a reinstallation and must not sit in the configuration store (the
// settings encryption key, the product version that last ran), kept as one
// generic-password item of the shared access group whose data is the
// dictionary as an XML property list. The extension reads and writes the item
// directly; these whole-dictionary operations are also the bodies of the
// extension's keychain XPC methods.
//
// The value functions (sharedKeychainGetValue and the writers) reach the
// dictionary through the installed SharedKeychainBackend: in the extension
// the keychain item itself, whose writes of single values are
// read-modify-writes serialised by the keychain layer, so concurrent writers
// of different keys never lose a change; in the application the extension's
// keychain XPC methods.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/keychain/keychain.h"
#include "platform/plist/property_list.h"

namespace krv {

inline constexpr char kSharedKeychainGroupName[] = "com.korvalis.SharedKeychain";
inline constexpr char kSharedKeychainAccount[] = "KRVKeychainSettingsDictionary";
// Team prefix used when the bundle carries no information dictionary.
inline constexpr char kDefaultAppIdentifierPrefix[] = "Q8RT2ZK5MV.";

inline constexpr char kKeychainSettingsEncryptionKey[] = "KRVSettingsEncryptionKey";
inline constexpr char kKeychainTessaruVersion[] = "KRVTessaruVersion";

// Keychain status of operations that have no access group.
inline constexpr platform::KeychainStatus kKeychainNoAccessGroup = -1;

using KeychainDictionary = platform::PlistValue::Dictionary;
// Receives an error text when the caller asks for one.
using KeychainErrorText = std::optional<std::string>;

// "AppIdentifierPrefix" of the main bundle's information dictionary followed
// by "com.korvalis.SharedKeychain"; when the bundle has no information
// dictionary the built-in team prefix stands in. Nothing when the dictionary
// lacks the prefix.
std::optional<std::string> sharedKeychainAccessGroup();

// Reads and parses the item. Nothing and no error text when the item does not
// exist; nothing and an error text for every other failure. `status` (when
// given) receives the keychain status of the lookup.
std::optional<KeychainDictionary> keychainCopySettingsDictionary(KeychainErrorText* error,
                                                                  platform::KeychainStatus* status);
// Replaces the item's data; the keychain status, or -1 without access group.
platform::KeychainStatus keychainUpdateSettingsDictionary(std::span<const uint8_t> data);
// Adds the item (accessible after first unlock, this device only).
platform::KeychainStatus keychainAddSettingsDictionary(std::span<const uint8_t> data);
// The dictionary through the installed backend.
std::optional<KeychainDictionary> sharedKeychainCopyDictionary(KeychainErrorText* error);

// The change one read-modify-write applies; false: nothing to write.
using SharedKeychainChange = std::function<bool(KeychainDictionary& dict)>;

// Where the value functions read and write the dictionary.
class SharedKeychainBackend {
 public:
  virtual ~SharedKeychainBackend() = default;
  // The dictionary with the keychain status; nothing and no error text when
  // the item does not exist, nothing and an error text for other failures.
  virtual std::optional<KeychainDictionary> copySettingsDictionary(KeychainErrorText* error,
                                                                   platform::KeychainStatus* status) = 0;
  virtual platform::KeychainStatus updateSettingsDictionary(std::span<const uint8_t> data) = 0;
  virtual platform::KeychainStatus addSettingsDictionary(std::span<const uint8_t> data) = 0;
  // One read-modify-write (the item is created when missing): kKeychainSuccess
  // when the change was written, kKeychainDuplicateItem when the change
  // declined; any other status with the error text set.
  virtual platform::KeychainStatus modifySettingsDictionary(const SharedKeychainChange& change,
                                                            KeychainErrorText* error) = 0;
};

// The extension's backend: the keychain item through the functions above, each
// change made under the keychain layer's lock.
class KeychainSharedKeychainBackend final : public SharedKeychainBackend {
 public:
  std::optional<KeychainDictionary> copySettingsDictionary(KeychainErrorText* error,
                                                           platform::KeychainStatus* status) override;
  platform::KeychainStatus updateSettingsDictionary(std::span<const uint8_t> data) override;
  platform::KeychainStatus addSettingsDictionary(std::span<const uint8_t> data) override;
  platform::KeychainStatus modifySettingsDictionary(const SharedKeychainChange& change,
                                                    KeychainErrorText* error) override;
};

// A read-modify-write made of the three primitives, for a backend whose item
// lives elsewhere: copy; give up (with the copy's status) when an error text
// came back with a status other than kKeychainItemNotFound; start empty when
// no dictionary came; apply the change; write the XML with the update and,
// when that reports kKeychainItemNotFound, with the add. A failed write sets
// "Keychain error adding item: <status>". Not atomic: a writer between the
// copy and the write of another process loses its change.
platform::KeychainStatus sharedKeychainReadModifyWrite(SharedKeychainBackend& backend,
                                                       const SharedKeychainChange& change,
                                                       KeychainErrorText* error);

// Installs the backend of the value functions; null restores the keychain one.
// Install before other threads use them.
void sharedKeychainSetBackend(std::shared_ptr<SharedKeychainBackend> backend);
std::shared_ptr<SharedKeychainBackend> sharedKeychainBackend();

// The value under the key, or nothing.
std::optional<platform::PlistValue> sharedKeychainGetValue(const char* key, KeychainErrorText* error);
// Stores the value under the key (a null value removes it) and writes the
// dictionary back, creating the item on first use. A null key does nothing.
void sharedKeychainSetValue(const char* key, const platform::PlistValue* value, KeychainErrorText* error);
void sharedKeychainRemoveValue(const char* key, KeychainErrorText* error);
// Stores the value only when the key holds none, decided inside the same
// locked read-modify-write: true when it was stored; false without an error
// text when a value was there already (and is kept).
bool sharedKeychainAddValue(const char* key, const platform::PlistValue& value, KeychainErrorText* error);

}  // namespace krv
