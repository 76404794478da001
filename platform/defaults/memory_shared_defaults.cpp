#include "platform/defaults/memory_shared_defaults.h"

namespace krv::platform {

DefaultsDictionary MemorySharedDefaults::dictionaryRepresentation() {
  std::lock_guard<std::mutex> g(mu_);
  return values_;
}

std::optional<DefaultsValue> MemorySharedDefaults::objectForKey(std::string_view key) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Status MemorySharedDefaults::setObject(std::string_view key, const DefaultsValue& value) {
  std::lock_guard<std::mutex> g(mu_);
  if (failWrites_) return kStatusFail;
  auto it = values_.find(key);
  if (it == values_.end()) {
    values_.emplace(std::string(key), value);
  } else {
    it->second = value;
  }
  return kStatusSuccess;
}

Status MemorySharedDefaults::removeObject(std::string_view key) {
  std::lock_guard<std::mutex> g(mu_);
  if (failWrites_) return kStatusFail;
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
  return kStatusSuccess;
}

void MemorySharedDefaults::failWrites(bool fail) {
  std::lock_guard<std::mutex> g(mu_);
  failWrites_ = fail;
}

}  // namespace krv::platform
