#include "app/config/xpc_config_backend.h"

#include "app/xpc/xpc_client.h"
#include "extension/xpc/interface/xpc_interface.h"
#include "extension/xpc/interface/xpc_values.h"
#include "platform/defaults/app_group.h"
#include "shared/shared_user_defaults.h"

namespace krv::app {

using platform::KeychainStatus;
using platform::xpc::Value;

namespace {

constexpr Status kNoAnswer = makeStatus(0x80000000);

std::shared_ptr<KRVXPCExtensionProxy> proxy() { return KRVXPCClient::sharedInstance().getRemoteClient(); }

uint64_t typeIdentifier(ConfigObjectType type) {
  switch (type) {
    case ConfigObjectType::String: return kXpcTypeString;
    case ConfigObjectType::Data: return kXpcTypeData;
    case ConfigObjectType::Number: break;
  }
  return kXpcTypeNumber;
}


}  // namespace

std::optional<ConfigDictionary> XpcConfigBackend::copyAll() {
  const auto remote = proxy();
  if (!remote) return std::nullopt;
  std::optional<ConfigDictionary> all;
  remote->CopyPersistentConfig([&all](const Value& dictionary) {
    if (!dictionary.is_object()) return;
    all.emplace();
    // Only the kinds a single value of the store can have; arrays,
    // dictionaries and dates are not values of the store's keys.
    for (const auto& [key, value] : dictionary.items()) {
      if (auto object = xpcValueToConfig(value)) all->emplace(key, std::move(*object));
    }
  });
  return all;
}

Status XpcConfigBackend::getObject(std::string_view key, ConfigObjectType type, ConfigObject* out) {
  const auto remote = proxy();
  if (!remote) return kNoAnswer;
  Status status = kNoAnswer;
  std::optional<ConfigObject> found;
  remote->GetPersistentConfigOption(std::string(key), typeIdentifier(type), [&](int32_t s, const Value& value) {
    status = s;
    found = xpcValueToConfig(value);
  });
  if (status != kStatusSuccess) return status;
  // A reply of success must carry a value of the asked kind.
  if (!found || !configObjectHasType(*found, type)) return kStatusFail;
  if (out) *out = std::move(*found);
  return kStatusSuccess;
}

Status XpcConfigBackend::setObject(std::string_view key, const ConfigObject& object) {
  const auto remote = proxy();
  if (!remote) return kNoAnswer;
  remote->SetPersistentConfigOption(std::string(key), configToXpcValue(object));
  return kStatusSuccess;
}

Status XpcConfigBackend::hasKey(std::string_view key) {
  const auto remote = proxy();
  if (!remote) return kNoAnswer;
  Status status = kNoAnswer;
  remote->CheckPersistentConfigOption(std::string(key), [&status](int32_t s) { status = s; });
  return status;
}

Status XpcConfigBackend::removeKey(std::string_view key) {
  const auto remote = proxy();
  if (!remote) return kNoAnswer;
  remote->DeletePersistentConfigOption(std::string(key));
  return kStatusSuccess;
}

Status XpcConfigBackend::removeKeysIf(const std::function<bool(std::string_view key)>& match) {
  const auto all = copyAll();
  if (!all) return kStatusFail;
  for (const auto& [key, object] : *all) {
    if (match(key) && removeKey(key) != kStatusSuccess) return kStatusFail;
  }
  return kStatusSuccess;
}

std::optional<KeychainDictionary> XpcSharedKeychainBackend::copySettingsDictionary(KeychainErrorText* error,
                                                                                   KeychainStatus* status) {
  std::optional<KeychainDictionary> dictionary;
  KeychainErrorText text = std::string(kKeychainNotConnectedError);
  KeychainStatus result = kKeychainNotConnected;
  if (const auto remote = proxy()) {
    remote->CopySharedKeychainDictionary([&](const Value& reply, const Value& replyError, int32_t replyStatus) {
      text = replyError.is_string() ? KeychainErrorText(replyError.get<std::string>()) : std::nullopt;
      result = replyStatus;
      if (!reply.is_object()) return;
      const auto plist = xpcValueToPlist(reply);
      if (const auto* dict = plist ? plist->as<KeychainDictionary>() : nullptr) dictionary = *dict;
    });
  }
  if (error && text) *error = std::move(text);
  if (status) *status = result;
  return dictionary;
}

KeychainStatus XpcSharedKeychainBackend::updateSettingsDictionary(std::span<const uint8_t> data) {
  KeychainStatus result = kKeychainNotConnected;
  if (const auto remote = proxy()) remote->UpdateSharedKeychainDictionary(data, [&result](int32_t s) { result = s; });
  return result;
}

KeychainStatus XpcSharedKeychainBackend::addSettingsDictionary(std::span<const uint8_t> data) {
  KeychainStatus result = kKeychainNotConnected;
  if (const auto remote = proxy()) remote->AddSharedKeychainDictionary(data, [&result](int32_t s) { result = s; });
  return result;
}

KeychainStatus XpcSharedKeychainBackend::modifySettingsDictionary(const SharedKeychainChange& change,
                                                                  KeychainErrorText* error) {
  return sharedKeychainReadModifyWrite(*this, change, error);
}

platform::DefaultsDictionary XpcSharedDefaults::dictionaryRepresentation() {
  return store_.copyAll().value_or(platform::DefaultsDictionary{});
}

std::optional<platform::DefaultsValue> XpcSharedDefaults::objectForKey(std::string_view key) {
  // A typed read per kind; absent ends the search at once. A flag has no
  // typed read of its own, so it is found in the whole store.
  for (const ConfigObjectType type : {ConfigObjectType::String, ConfigObjectType::Number, ConfigObjectType::Data}) {
    ConfigObject object;
    const Status status = store_.getObject(key, type, &object);
    if (status == kStatusSuccess) return object;
    if (status == kStatusNotFound) return std::nullopt;
  }
  const auto all = store_.copyAll();
  if (!all) return std::nullopt;
  const auto it = all->find(key);
  return it == all->end() ? std::nullopt : std::optional<platform::DefaultsValue>(it->second);
}

Status XpcSharedDefaults::setObject(std::string_view key, const platform::DefaultsValue& value) {
  return store_.setObject(key, value);
}

Status XpcSharedDefaults::removeObject(std::string_view key) { return store_.removeKey(key); }

Status XpcSharedDefaults::removeObjectsIf(const std::function<bool(std::string_view key)>& match) {
  return store_.removeKeysIf(match);
}

std::optional<std::string> userAppGroupRoot() {
  const auto folders = platform::userApplicationSupportDirectories();
  if (folders.empty()) return std::nullopt;
  return folders.front() + "/krv/app-groups";
}

void installApplicationStore() {
  if (const auto root = userAppGroupRoot()) platform::setAppGroupRoot(*root);
  configStoreSetBackend(std::make_shared<XpcConfigBackend>());
  sharedKeychainSetBackend(std::make_shared<XpcSharedKeychainBackend>());
  KRVSharedUserDefaults::setDefaults(std::make_shared<XpcSharedDefaults>());
}

}  // namespace krv::app
