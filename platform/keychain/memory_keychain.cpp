#include "platform/keychain/memory_keychain.h"

namespace krv::platform {

KeychainStatus MemoryKeychain::readLocked(const GenericPasswordKey& key, GenericPasswordItem* out) {
  if (readFailures_ > 0) {
    --readFailures_;
    return readFailure_;
  }
  auto it = items_.find(idOf(key));
  if (it == items_.end()) return kKeychainItemNotFound;
  if (out) *out = it->second;
  return kKeychainSuccess;
}

KeychainStatus MemoryKeychain::copyGenericPassword(const GenericPasswordKey& key, GenericPasswordItem* out) {
  std::lock_guard<std::mutex> g(mu_);
  return readLocked(key, out);
}

KeychainStatus MemoryKeychain::addGenericPassword(const GenericPasswordKey& key,
                                                  KeychainAccessibility accessibility,
                                                  std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> g(mu_);
  if (items_.count(idOf(key))) return kKeychainDuplicateItem;
  if (writeFailure_ != kKeychainSuccess) return writeFailure_;
  items_[idOf(key)] = GenericPasswordItem{key, accessibility, {data.begin(), data.end()}};
  ++writes_;
  return kKeychainSuccess;
}

KeychainStatus MemoryKeychain::updateGenericPassword(const GenericPasswordKey& key,
                                                     std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = items_.find(idOf(key));
  if (it == items_.end()) return kKeychainItemNotFound;
  if (writeFailure_ != kKeychainSuccess) return writeFailure_;
  it->second.data.assign(data.begin(), data.end());
  ++writes_;
  return kKeychainSuccess;
}

KeychainStatus MemoryKeychain::deleteGenericPassword(const GenericPasswordKey& key) {
  std::lock_guard<std::mutex> g(mu_);
  return items_.erase(idOf(key)) ? kKeychainSuccess : kKeychainItemNotFound;
}

KeychainStatus MemoryKeychain::modifyGenericPassword(const GenericPasswordKey& key,
                                                     KeychainAccessibility accessibilityWhenAdded,
                                                     const Change& change) {
  std::lock_guard<std::mutex> g(mu_);
  GenericPasswordItem current;
  const KeychainStatus r = readLocked(key, &current);
  if (r != kKeychainSuccess && r != kKeychainItemNotFound) return r;
  const bool exists = r == kKeychainSuccess;
  std::vector<uint8_t> next;
  const KeychainStatus c = change(exists ? &current : nullptr, &next);
  if (c != kKeychainSuccess) return c;
  if (writeFailure_ != kKeychainSuccess) return writeFailure_;
  auto& item = items_[idOf(key)];
  if (!exists) item = GenericPasswordItem{key, accessibilityWhenAdded, {}};
  item.data = std::move(next);
  ++writes_;
  return kKeychainSuccess;
}

void MemoryKeychain::failReads(KeychainStatus status, int count) {
  std::lock_guard<std::mutex> g(mu_);
  readFailure_ = status;
  readFailures_ = count;
}

void MemoryKeychain::failWrites(KeychainStatus status) {
  std::lock_guard<std::mutex> g(mu_);
  writeFailure_ = status;
}

int MemoryKeychain::writeCount() {
  std::lock_guard<std::mutex> g(mu_);
  return writes_;
}

}  // namespace krv::platform
