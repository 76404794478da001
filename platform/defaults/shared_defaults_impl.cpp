#include "platform/defaults/shared_defaults_impl.h"

#include <cstdio>

#include "platform/defaults/defaults_file.h"
#include "platform/files/private_files.h"

namespace krv::platform {

SharedDefaultsImpl::SharedDefaultsImpl(std::string directory, std::string suite)
    : directory_(std::move(directory)),
      file_(directory_ + "/" + suite + ".defaults"),
      lock_(directory_ + "/" + suite + ".lock") {}

DefaultsDictionary SharedDefaultsImpl::load() {
  std::vector<uint8_t> bytes;
  DefaultsDictionary values;
  if (succeeded(readWholeFile(file_, &bytes)) && failed(decodeDefaultsFile(bytes, &values))) {
    values.clear();  // a damaged suite reads as empty
  }
  return values;
}

template <typename Change>
Status SharedDefaultsImpl::modify(Change&& change) {
  if (!ensurePrivateDirectory(directory_)) return kStatusFail;
  FileLock lock(lock_);
  if (!lock.held()) return kStatusFail;
  std::vector<uint8_t> bytes;
  DefaultsDictionary values;
  const Status read = readWholeFile(file_, &bytes);
  if (succeeded(read) && failed(decodeDefaultsFile(bytes, &values))) {
    // Keep the damaged file for inspection instead of silently dropping it.
    std::rename(file_.c_str(), (file_ + ".damaged").c_str());
    values.clear();
  } else if (failed(read) && read != kStatusNotFound) {
    return kStatusFail;
  }
  if (!change(values)) return kStatusSuccess;  // nothing changed
  return writeFileAtomically(file_, encodeDefaultsFile(values));
}

DefaultsDictionary SharedDefaultsImpl::dictionaryRepresentation() { return load(); }

std::optional<DefaultsValue> SharedDefaultsImpl::objectForKey(std::string_view key) {
  DefaultsDictionary values = load();
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return std::move(it->second);
}

Status SharedDefaultsImpl::setObject(std::string_view key, const DefaultsValue& value) {
  return modify([&](DefaultsDictionary& values) {
    auto it = values.find(key);
    if (it == values.end()) {
      values.emplace(std::string(key), value);
    } else {
      it->second = value;
    }
    return true;
  });
}

Status SharedDefaultsImpl::removeObject(std::string_view key) {
  return modify([&](DefaultsDictionary& values) {
    auto it = values.find(key);
    if (it == values.end()) return false;
    values.erase(it);
    return true;
  });
}

Status SharedDefaultsImpl::removeObjectsIf(const std::function<bool(std::string_view key)>& match) {
  return modify([&](DefaultsDictionary& values) {
    return std::erase_if(values, [&](const auto& entry) { return match(entry.first); }) != 0;
  });
}

}  // namespace krv::platform
