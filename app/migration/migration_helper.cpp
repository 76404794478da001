#include "app/migration/migration_helper.h"

#include <mutex>

#include "app/log/event_log.h"
#include "app/xpc/xpc_client.h"
#include "extension/xpc/interface/xpc_values.h"
#include "platform/defaults/app_group.h"
#include "platform/keychain/keychain_impl.h"
#include "shared/shared_user_defaults.h"

namespace krv::app {

using platform::xpc::Value;

namespace {

struct LegacyStores {
  std::mutex mu;
  std::shared_ptr<platform::Keychain> keychain;
  std::shared_ptr<platform::SharedDefaults> defaults;
};

LegacyStores& legacyStores() {
  static LegacyStores stores;
  return stores;
}

std::shared_ptr<platform::Keychain> legacyKeychain() {
  std::lock_guard<std::mutex> g(legacyStores().mu);
  if (legacyStores().keychain) return legacyStores().keychain;
  const auto folders = platform::userApplicationSupportDirectories();
  if (folders.empty()) return nullptr;
  return std::make_shared<platform::KeychainImpl>(folders.front() + "/krv/keychain");
}

std::shared_ptr<platform::SharedDefaults> legacyDefaults() {
  std::lock_guard<std::mutex> g(legacyStores().mu);
  if (legacyStores().defaults) return legacyStores().defaults;
  return platform::openAppGroupDefaults(kAppGroupIdentifier);
}

}  // namespace

void KRVSystemExtensionMigrationHelper::setLegacyStores(std::shared_ptr<platform::Keychain> keychain,
                                                        std::shared_ptr<platform::SharedDefaults> defaults) {
  std::lock_guard<std::mutex> g(legacyStores().mu);
  legacyStores().keychain = std::move(keychain);
  legacyStores().defaults = std::move(defaults);
}

std::optional<KeychainDictionary> KRVSystemExtensionMigrationHelper::getKeychain() {
  const auto group = sharedKeychainAccessGroup();
  const auto keychain = legacyKeychain();
  if (!group || !keychain) return std::nullopt;
  platform::GenericPasswordItem item;
  if (keychain->copyGenericPassword({*group, "", kSharedKeychainAccount}, &item) != platform::kKeychainSuccess)
    return std::nullopt;
  platform::PlistValue value;
  std::string parseError;
  if (failed(platform::plistFromBytes(item.data, &value, &parseError))) return std::nullopt;
  auto* dict = value.as<KeychainDictionary>();
  if (!dict) return std::nullopt;
  return std::move(*dict);
}

bool KRVSystemExtensionMigrationHelper::isMigrationNeeded() {
  if (sharedKeychainGetValue(kKeychainTessaruVersion, nullptr)) return false;
  const auto old = getKeychain();
  return old && old->count(kKeychainTessaruVersion) != 0;
}

void KRVSystemExtensionMigrationHelper::checkAndMigrateSettings() {
  if (!isMigrationNeeded()) return;
  const auto keychain = getKeychain();
  Value configuration = Value::object();
  if (const auto defaults = legacyDefaults()) {
    for (const auto& [key, object] : defaults->dictionaryRepresentation()) configuration[key] = configToXpcValue(object);
  }
  const auto remote = KRVXPCClient::sharedInstance().getRemoteClient();
  if (!remote) return;
  KRVEventLog::instance().info("Detected upgrade from app extension to system extension, migrating data");
  remote->MigrateToSystemExtensionWithZanCfg(
      configuration, keychain ? plistToXpcValue(platform::PlistValue(*keychain)) : Value(nullptr));
}

}  // namespace krv::app
