// What the configuration store stands on, per program: the backend that
// holds its flat keys (in the extension the app group's shared defaults; in
// the application the extension's persistent-configuration XPC methods) and
// the source of the current profile name (in the extension the shared
// extension state; in the application the active configuration). Both are
// installed at start-up; tests install their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/defaults/shared_defaults.h"
#include "core/status.h"

namespace krv {

using ConfigObject = platform::DefaultsValue;
using ConfigDictionary = platform::DefaultsDictionary;

// The object types a reader can ask for.
enum class ConfigObjectType : uint32_t { Number = 1, String = 2, Data = 3 };

// True when the object is of that type (a flag is not a number here).
bool configObjectHasType(const ConfigObject& object, ConfigObjectType type);

class ConfigBackend {
 public:
  virtual ~ConfigBackend() = default;
  // The whole store, or nothing when it cannot be had.
  virtual std::optional<ConfigDictionary> copyAll() = 0;
  // 0 and the object; kStatusNotFound when absent; kStatusFail when of
  // another type or unreadable.
  virtual Status getObject(std::string_view key, ConfigObjectType type, ConfigObject* out) = 0;
  virtual Status setObject(std::string_view key, const ConfigObject& object) = 0;
  // 0 when an object is stored under the key, else kStatusNotFound.
  virtual Status hasKey(std::string_view key) = 0;
  virtual Status removeKey(std::string_view key) = 0;
  // Removes every key that `match` accepts. The shared-defaults backend does
  // it in one write: all of them, or none (kStatusFail); a backend that cannot
  // says so in its header.
  virtual Status removeKeysIf(const std::function<bool(std::string_view key)>& match) = 0;
};

class ConfigProfileSource {
 public:
  virtual ~ConfigProfileSource() = default;
  // The current profile name; empty when there is none.
  virtual std::string profileName() = 0;
};

// The extension's backend: the shared defaults of the app group
// (KRVSharedUserDefaults), or the given suite.
class SharedDefaultsConfigBackend final : public ConfigBackend {
 public:
  SharedDefaultsConfigBackend() = default;
  explicit SharedDefaultsConfigBackend(std::shared_ptr<platform::SharedDefaults> suite);

  std::optional<ConfigDictionary> copyAll() override;
  Status getObject(std::string_view key, ConfigObjectType type, ConfigObject* out) override;
  Status setObject(std::string_view key, const ConfigObject& object) override;
  Status hasKey(std::string_view key) override;
  Status removeKey(std::string_view key) override;
  Status removeKeysIf(const std::function<bool(std::string_view key)>& match) override;

 private:
  std::shared_ptr<platform::SharedDefaults> suite();
  std::shared_ptr<platform::SharedDefaults> suite_;
};

// Installs the backend and the profile source of the store. Null restores the
// defaults: the shared-defaults backend, and no profile (every profile scope
// then fails). Install before other threads use the store.
void configStoreSetBackend(std::shared_ptr<ConfigBackend> backend);
void configStoreSetProfileSource(std::shared_ptr<ConfigProfileSource> source);
std::shared_ptr<ConfigBackend> configStoreBackend();
std::shared_ptr<ConfigProfileSource> configStoreProfileSource();

}  // namespace krv
