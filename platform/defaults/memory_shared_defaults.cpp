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
  ++writes_;
  return kStatusSuccess;
}

Status MemorySharedDefaults::removeObject(std::string_view key) {
  std::lock_guard<std::mutex> g(mu_);
  if (failWrites_) return kStatusFail;
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
  ++writes_;
  return kStatusSuccess;
}

Status MemorySharedDefaults::removeObjectsIf(const std::function<bool(std::string_view key)>& match) {
  std::lock_guard<std::mutex> g(mu_);
  if (failWrites_) return kStatusFail;
  std::erase_if(values_, [&](const auto& entry) { return match(entry.first); });
  ++writes_;
  return kStatusSuccess;
}

void MemorySharedDefaults::failWrites(bool fail) {
  std::lock_guard<std::mutex> g(mu_);
  failWrites_ = fail;
}

int MemorySharedDefaults::writeCount() {
  std::lock_guard<std::mutex> g(mu_);
  return writes_;
}

}  // namespace krv::platform
