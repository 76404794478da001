#include "platform/keychain/keychain_impl.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/files/private_files.h"
#include "platform/keychain/keychain_item_file.h"

namespace krv::platform {

namespace {

std::string hexName(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

KeychainImpl::KeychainImpl(std::string root) : root_(std::move(root)) {}

std::string KeychainImpl::groupDirectory(const GenericPasswordKey& key) const {
  return root_ + "/" + key.accessGroup;
}

std::string KeychainImpl::itemPath(const GenericPasswordKey& key) const {
  // Service and account are hex-encoded, so no name can leave the folder.
  return groupDirectory(key) + "/genp-" + hexName(key.service) + "-" + hexName(key.account) + ".item";
}

KeychainStatus KeychainImpl::read(const GenericPasswordKey& key, GenericPasswordItem* out) const {
  std::vector<uint8_t> bytes;
  const Status s = readWholeFile(itemPath(key), &bytes, 1u << 20);
  if (s == kStatusNotFound) return kKeychainItemNotFound;
  if (failed(s)) return kKeychainIoError;
  GenericPasswordItem item;
  const KeychainStatus d = decodeKeychainItem(bytes, &item);
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
  if (d != kKeychainSuccess) return d;
  if (item.key.service != key.service || item.key.account != key.account) return kKeychainDecodeError;
  item.key.accessGroup = key.accessGroup;
  if (out) *out = std::move(item);
  return kKeychainSuccess;
}

KeychainStatus KeychainImpl::write(const GenericPasswordKey& key, KeychainAccessibility accessibility,
                                   std::span<const uint8_t> data) const {
  GenericPasswordItem item;
  item.key = key;
  item.accessibility = accessibility;
  item.data.assign(data.begin(), data.end());
  std::vector<uint8_t> bytes = encodeKeychainItem(item);
  const bool ok = succeeded(writeFileAtomically(itemPath(key), bytes));
  ::explicit_bzero(bytes.data(), bytes.size());
  if (!item.data.empty()) ::explicit_bzero(item.data.data(), item.data.size());
  return ok ? kKeychainSuccess : kKeychainIoError;
}

KeychainStatus KeychainImpl::copyGenericPassword(const GenericPasswordKey& key, GenericPasswordItem* out) {
  if (!isSafePathComponent(key.accessGroup)) return kKeychainBadParameter;
  return read(key, out);
}

KeychainStatus KeychainImpl::addGenericPassword(const GenericPasswordKey& key, KeychainAccessibility accessibility,
                                                std::span<const uint8_t> data) {
  return modifyGenericPassword(key, accessibility,
                               [&](const GenericPasswordItem* current, std::vector<uint8_t>* next) {
                                 if (current) return kKeychainDuplicateItem;
                                 next->assign(data.begin(), data.end());
                                 return kKeychainSuccess;
                               });
}

KeychainStatus KeychainImpl::updateGenericPassword(const GenericPasswordKey& key, std::span<const uint8_t> data) {
  return modifyGenericPassword(key, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly,
                               [&](const GenericPasswordItem* current, std::vector<uint8_t>* next) {
                                 if (!current) return kKeychainItemNotFound;
                                 next->assign(data.begin(), data.end());
                                 return kKeychainSuccess;
                               });
}

KeychainStatus KeychainImpl::deleteGenericPassword(const GenericPasswordKey& key) {
  if (!isSafePathComponent(key.accessGroup)) return kKeychainBadParameter;
  if (!ensurePrivateDirectory(groupDirectory(key))) return kKeychainIoError;
  FileLock lock(groupDirectory(key) + "/.lock");
  if (!lock.held()) return kKeychainIoError;
  if (::unlink(itemPath(key).c_str()) == 0) return kKeychainSuccess;
  return errno == ENOENT ? kKeychainItemNotFound : kKeychainIoError;
}

KeychainStatus KeychainImpl::modifyGenericPassword(const GenericPasswordKey& key,
                                                   KeychainAccessibility accessibilityWhenAdded,
                                                   const Change& change) {
  if (!isSafePathComponent(key.accessGroup)) return kKeychainBadParameter;
  if (!ensurePrivateDirectory(groupDirectory(key))) return kKeychainIoError;
  FileLock lock(groupDirectory(key) + "/.lock");
  if (!lock.held()) return kKeychainIoError;
  GenericPasswordItem current;
  const KeychainStatus r = read(key, &current);
  if (r != kKeychainSuccess && r != kKeychainItemNotFound) return r;
  const bool exists = r == kKeychainSuccess;
  std::vector<uint8_t> next;
  const KeychainStatus c = change(exists ? &current : nullptr, &next);
  if (c != kKeychainSuccess) return c;
  return write(key, exists ? current.accessibility : accessibilityWhenAdded, next);
}

namespace {

std::mutex& processKeychainMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Keychain>& processKeychainSlot() {
  static std::shared_ptr<Keychain> slot;
  return slot;
}

}  // namespace

std::string keychainRoot() {
  const char* env = std::getenv("KRV_KEYCHAIN_ROOT");
  if (env && *env) return env;
  return "/var/lib/krv/keychain";
}

std::shared_ptr<Keychain> processKeychain() {
  std::lock_guard<std::mutex> g(processKeychainMutex());
  auto& slot = processKeychainSlot();
  if (!slot) slot = std::make_shared<KeychainImpl>(keychainRoot());
  return slot;
}

void setProcessKeychain(std::shared_ptr<Keychain> keychain) {
  std::lock_guard<std::mutex> g(processKeychainMutex());
  processKeychainSlot() = std::move(keychain);
}

}  // namespace krv::platform
