#include "config/shared_keychain_dictionary.h"

#include <functional>
#include <mutex>

#include "platform/bundle/bundle.h"

namespace krv {

namespace {

using platform::KeychainStatus;

constexpr char kErrorNoAccessGroup[] = "Keychain error adding item: no access group";

void setError(KeychainErrorText* error, std::string text) {
  if (error) *error = std::move(text);
}

platform::GenericPasswordKey itemKey(const std::string& group) { return {group, "", kSharedKeychainAccount}; }

}  // namespace

std::optional<std::string> sharedKeychainAccessGroup() {
  const auto info = platform::Bundle::main()->infoDictionary();
  if (!info) return std::string(kDefaultAppIdentifierPrefix) + kSharedKeychainGroupName;
  auto it = info->find("AppIdentifierPrefix");
  if (it == info->end() || !it->second.is<std::string>()) return std::nullopt;
  return *it->second.as<std::string>() + kSharedKeychainGroupName;
}

std::optional<KeychainDictionary> keychainCopySettingsDictionary(KeychainErrorText* error, KeychainStatus* status) {
  const auto group = sharedKeychainAccessGroup();
  if (!group) {
    setError(error, kErrorNoAccessGroup);
    return std::nullopt;
  }
  platform::GenericPasswordItem item;
  const KeychainStatus s = platform::processKeychain()->copyGenericPassword(itemKey(*group), &item);
  if (status) *status = s;
  if (s == platform::kKeychainItemNotFound) return std::nullopt;
  if (s != platform::kKeychainSuccess) {
    setError(error, "Keychain error getting shared dictionary: " + std::to_string(s));
    return std::nullopt;
  }
  platform::PlistValue value;
  std::string parseError;
  if (failed(platform::plistFromBytes(item.data, &value, &parseError))) {
    setError(error, "Keychain error getting shared dictionary: " + parseError);
    return std::nullopt;
  }
  auto* dict = value.as<KeychainDictionary>();
  if (!dict) {
    setError(error, "Keychain error getting shared dictionary: the item does not hold a dictionary");
    return std::nullopt;
  }
  return std::move(*dict);
}

KeychainStatus keychainUpdateSettingsDictionary(std::span<const uint8_t> data) {
  const auto group = sharedKeychainAccessGroup();
  if (!group) return kKeychainNoAccessGroup;
  return platform::processKeychain()->updateGenericPassword(itemKey(*group), data);
}

KeychainStatus keychainAddSettingsDictionary(std::span<const uint8_t> data) {
  const auto group = sharedKeychainAccessGroup();
  if (!group) return kKeychainNoAccessGroup;
  return platform::processKeychain()->addGenericPassword(
      itemKey(*group), platform::KeychainAccessibility::AfterFirstUnlockThisDeviceOnly, data);
}

std::optional<KeychainDictionary> sharedKeychainCopyDictionary(KeychainErrorText* error) {
  return sharedKeychainBackend()->copySettingsDictionary(error, nullptr);
}

namespace {

struct InstalledKeychainBackend {
  std::mutex mu;
  std::shared_ptr<SharedKeychainBackend> backend;
};

InstalledKeychainBackend& installedKeychainBackend() {
  static InstalledKeychainBackend state;
  return state;
}

}  // namespace

void sharedKeychainSetBackend(std::shared_ptr<SharedKeychainBackend> backend) {
  std::lock_guard<std::mutex> g(installedKeychainBackend().mu);
  installedKeychainBackend().backend = std::move(backend);
}

std::shared_ptr<SharedKeychainBackend> sharedKeychainBackend() {
  std::lock_guard<std::mutex> g(installedKeychainBackend().mu);
  auto& slot = installedKeychainBackend().backend;
  if (!slot) slot = std::make_shared<KeychainSharedKeychainBackend>();
  return slot;
}

std::optional<platform::PlistValue> sharedKeychainGetValue(const char* key, KeychainErrorText* error) {
  if (!key) return std::nullopt;
  auto dict = sharedKeychainCopyDictionary(error);
  if (!dict) return std::nullopt;
  auto it = dict->find(key);
  if (it == dict->end()) return std::nullopt;
  return std::move(it->second);
}

std::optional<KeychainDictionary> KeychainSharedKeychainBackend::copySettingsDictionary(KeychainErrorText* error,
                                                                                        KeychainStatus* status) {
  return keychainCopySettingsDictionary(error, status);
}

KeychainStatus KeychainSharedKeychainBackend::updateSettingsDictionary(std::span<const uint8_t> data) {
  return keychainUpdateSettingsDictionary(data);
}

KeychainStatus KeychainSharedKeychainBackend::addSettingsDictionary(std::span<const uint8_t> data) {
  return keychainAddSettingsDictionary(data);
}

// One locked read-modify-write of the dictionary item.
KeychainStatus KeychainSharedKeychainBackend::modifySettingsDictionary(const SharedKeychainChange& apply,
                                                                      KeychainErrorText* error) {
  const auto group = sharedKeychainAccessGroup();
  if (!group) {
    setError(error, kErrorNoAccessGroup);
    return kKeychainNoAccessGroup;
  }
  bool changeRan = false;
  std::string changeError;
  const KeychainStatus s = platform::processKeychain()->modifyGenericPassword(
      itemKey(*group), platform::KeychainAccessibility::AfterFirstUnlockThisDeviceOnly,
      [&](const platform::GenericPasswordItem* current, platform::WipedBytes* next) -> KeychainStatus {
        changeRan = true;
        KeychainDictionary dict;
        if (current) {
          platform::PlistValue parsed;
          std::string parseError;
          if (failed(platform::plistFromBytes(current->data, &parsed, &parseError))) {
            changeError = "Keychain error getting shared dictionary: " + parseError;
            return platform::kKeychainDecodeError;
          }
          auto* existing = parsed.as<KeychainDictionary>();
          if (!existing) {
            changeError = "Keychain error getting shared dictionary: the item does not hold a dictionary";
            return platform::kKeychainDecodeError;
          }
          dict = std::move(*existing);
        }
        if (!apply(dict)) return platform::kKeychainDuplicateItem;
        *next = platform::plistToXml(platform::PlistValue(std::move(dict)));
        return platform::kKeychainSuccess;
      });
  if (s == platform::kKeychainSuccess || (s == platform::kKeychainDuplicateItem && changeRan && changeError.empty())) {
    return s;
  }
  if (!changeRan) {
    setError(error, "Keychain error getting shared dictionary: " + std::to_string(s));
  } else if (!changeError.empty()) {
    setError(error, changeError);
  } else {
    setError(error, "Keychain error adding item: " + std::to_string(s));
  }
  return s;
}

KeychainStatus sharedKeychainReadModifyWrite(SharedKeychainBackend& backend, const SharedKeychainChange& change,
                                             KeychainErrorText* error) {
  KeychainErrorText copyError;
  KeychainStatus status = platform::kKeychainSuccess;
  auto dict = backend.copySettingsDictionary(&copyError, &status);
  if (copyError && status != platform::kKeychainItemNotFound) {
    setError(error, *copyError);
    return status == platform::kKeychainSuccess ? platform::kKeychainDecodeError : status;
  }
  if (!dict) dict.emplace();
  if (!change(*dict)) return platform::kKeychainDuplicateItem;
  const auto xml = platform::plistToXml(platform::PlistValue(std::move(*dict)));
  KeychainStatus written = backend.updateSettingsDictionary({xml.data(), xml.size()});
  if (written == platform::kKeychainItemNotFound) written = backend.addSettingsDictionary({xml.data(), xml.size()});
  if (written != platform::kKeychainSuccess) setError(error, "Keychain error adding item: " + std::to_string(written));
  return written;
}

void sharedKeychainSetValue(const char* key, const platform::PlistValue* value, KeychainErrorText* error) {
  if (!key) return;
  sharedKeychainBackend()->modifySettingsDictionary(
      [&](KeychainDictionary& dict) {
        if (value) {
          dict[key] = *value;
        } else {
          dict.erase(key);
        }
        return true;
      },
      error);
}

bool sharedKeychainAddValue(const char* key, const platform::PlistValue& value, KeychainErrorText* error) {
  if (!key) return false;
  return sharedKeychainBackend()->modifySettingsDictionary(
             [&](KeychainDictionary& dict) { return dict.try_emplace(key, value).second; }, error) ==
         platform::kKeychainSuccess;
}

void sharedKeychainRemoveValue(const char* key, KeychainErrorText* error) { sharedKeychainSetValue(key, nullptr, error); }

}  // namespace krv
