// KRVSystemExtensionMigrationHelper: on the first start after an upgrade from
// a release that kept its settings in the application's own stores, hands the
// old configuration and the old shared keychain dictionary to the extension
// once (MigrateToSystemExtensionWithZanCfg:keychain:), which writes them into
// its own store and keychain item. Nothing is needed once the extension's
// dictionary holds "KRVTessaruVersion", or when the old dictionary lacks it.
// The old data stays where it is.
//
// The old stores are the user's own: the app group's defaults under the
// per-user app-group root and the keychain item of the user's keychain
// ("<user data>/krv/keychain"). No earlier Linux release wrote them, so they
// hold nothing in practice.
#pragma once

#include <memory>
#include <optional>

#include "platform/defaults/shared_defaults.h"
#include "platform/keychain/keychain.h"
#include "config/shared_keychain_dictionary.h"

namespace krv::app {

class KRVSystemExtensionMigrationHelper {
 public:
  KRVSystemExtensionMigrationHelper() = delete;

  static void checkAndMigrateSettings();
  static bool isMigrationNeeded();
  // The old keychain dictionary, or nothing.
  static std::optional<KeychainDictionary> getKeychain();

  // Replaces the old stores (tests); null restores the user's own.
  static void setLegacyStores(std::shared_ptr<platform::Keychain> keychain,
                              std::shared_ptr<platform::SharedDefaults> defaults);
};

}  // namespace krv::app
