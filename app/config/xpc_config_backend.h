// The application's primitives of the configuration store, the shared
// keychain dictionary and the app group's shared defaults: synchronous calls
// of the extension's service through KRVXPCClient's synchronous proxy, taken
// afresh for every call (no cache), so that the extension stays the only
// writer of its store and keychain item.
//
// Failure values: 0x80000000 from the configuration primitives and -1 from
// the keychain primitives when no call could be made or no reply came; the
// keychain copy then reports "Error retrieving shared keychain dictionary, the
// XPC client is not connected". Writes are sent without a reply and return 0
// at once; a later read over the same connection sees them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/defaults/shared_defaults.h"
#include "config/config_backend.h"
#include "config/shared_keychain_dictionary.h"

namespace krv::app {

inline constexpr char kKeychainNotConnectedError[] =
    "Error retrieving shared keychain dictionary, the XPC client is not connected";
inline constexpr platform::KeychainStatus kKeychainNotConnected = -1;

class XpcConfigBackend final : public ConfigBackend {
 public:
  std::optional<ConfigDictionary> copyAll() override;
  // `out` is written only with a value of the asked type.
  Status getObject(std::string_view key, ConfigObjectType type, ConfigObject* out) override;
  Status setObject(std::string_view key, const ConfigObject& object) override;
  Status hasKey(std::string_view key) override;
  Status removeKey(std::string_view key) override;
  // Not all-or-nothing: the whole store is copied and every matching key is
  // deleted by a message of its own. kStatusFail when the store cannot be
  // copied or a delete cannot be sent (those sent before stay sent).
  Status removeKeysIf(const std::function<bool(std::string_view key)>& match) override;
};

class XpcSharedKeychainBackend final : public SharedKeychainBackend {
 public:
  std::optional<KeychainDictionary> copySettingsDictionary(KeychainErrorText* error,
                                                           platform::KeychainStatus* status) override;
  platform::KeychainStatus updateSettingsDictionary(std::span<const uint8_t> data) override;
  platform::KeychainStatus addSettingsDictionary(std::span<const uint8_t> data) override;
  // sharedKeychainReadModifyWrite over the three calls above.
  platform::KeychainStatus modifySettingsDictionary(const SharedKeychainChange& change,
                                                    KeychainErrorText* error) override;
};

// The app group's defaults as the application sees them (KRVSharedUserDefaults):
// the extension's store, through the same calls.
class XpcSharedDefaults final : public platform::SharedDefaults {
 public:
  platform::DefaultsDictionary dictionaryRepresentation() override;
  std::optional<platform::DefaultsValue> objectForKey(std::string_view key) override;
  Status setObject(std::string_view key, const platform::DefaultsValue& value) override;
  Status removeObject(std::string_view key) override;
  Status removeObjectsIf(const std::function<bool(std::string_view key)>& match) override;

 private:
  XpcConfigBackend store_;
};

// The application's own folder of app groups: "<user data>/krv/app-groups"
// ($XDG_DATA_HOME, else $HOME/.local/share); nothing when neither is set.
std::optional<std::string> userAppGroupRoot();

// Makes the application's store what the shared code reads: the per-user
// app-group root, the configuration store, the shared keychain dictionary and
// KRVSharedUserDefaults over the extension's service. Start-up calls it once,
// before other threads use the store.
void installApplicationStore();

}  // namespace krv::app
