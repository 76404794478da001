// The shared keychain dictionary: a small dictionary of values that must
// survive a reinstallation and must not sit in the configuration store (the
// settings encryption key, the product version that last ran), kept as one
// generic-password item of the shared access group whose data is the
// dictionary as an XML property list. The extension reads and writes the item
// directly; these whole-dictionary operations are also the bodies of the
// extension's keychain XPC methods.
//
// Writes of single values are read-modify-writes serialised by the keychain
// layer, so concurrent writers of different keys never lose a change.
#pragma once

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
std::optional<KeychainDictionary> sharedKeychainCopyDictionary(KeychainErrorText* error);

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
