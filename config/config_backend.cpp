#include "config/config_backend.h"

#include <mutex>

#include "shared/shared_user_defaults.h"

namespace krv {

namespace {

struct Installed {
  std::mutex mu;
  std::shared_ptr<ConfigBackend> backend;
  std::shared_ptr<ConfigProfileSource> profiles;
};

Installed& installed() {
  static Installed state;
  return state;
}

}  // namespace

bool configObjectHasType(const ConfigObject& object, ConfigObjectType type) {
  switch (type) {
    case ConfigObjectType::Number: return std::holds_alternative<int64_t>(object);
    case ConfigObjectType::String: return std::holds_alternative<std::string>(object);
    case ConfigObjectType::Data: return std::holds_alternative<platform::DefaultsData>(object);
  }
  return false;
}

SharedDefaultsConfigBackend::SharedDefaultsConfigBackend(std::shared_ptr<platform::SharedDefaults> suite)
    : suite_(std::move(suite)) {}

std::shared_ptr<platform::SharedDefaults> SharedDefaultsConfigBackend::suite() {
  return suite_ ? suite_ : KRVSharedUserDefaults::defaults();
}

std::optional<ConfigDictionary> SharedDefaultsConfigBackend::copyAll() {
  auto s = suite();
  if (!s) return std::nullopt;
  return s->dictionaryRepresentation();
}

Status SharedDefaultsConfigBackend::getObject(std::string_view key, ConfigObjectType type, ConfigObject* out) {
  auto s = suite();
  if (!s || !out) return kStatusFail;
  std::optional<ConfigObject> object = s->objectForKey(key);
  if (!object) return kStatusNotFound;
  if (!configObjectHasType(*object, type)) return kStatusFail;
  *out = std::move(*object);
  return kStatusSuccess;
}

Status SharedDefaultsConfigBackend::setObject(std::string_view key, const ConfigObject& object) {
  auto s = suite();
  return s ? s->setObject(key, object) : kStatusFail;
}

Status SharedDefaultsConfigBackend::hasKey(std::string_view key) {
  auto s = suite();
  return s && s->objectForKey(key) ? kStatusSuccess : kStatusNotFound;
}

Status SharedDefaultsConfigBackend::removeKey(std::string_view key) {
  auto s = suite();
  return s ? s->removeObject(key) : kStatusFail;
}

Status SharedDefaultsConfigBackend::removeKeysIf(const std::function<bool(std::string_view key)>& match) {
  auto s = suite();
  return s ? s->removeObjectsIf(match) : kStatusFail;
}

void configStoreSetBackend(std::shared_ptr<ConfigBackend> backend) {
  std::lock_guard<std::mutex> g(installed().mu);
  installed().backend = std::move(backend);
}

void configStoreSetProfileSource(std::shared_ptr<ConfigProfileSource> source) {
  std::lock_guard<std::mutex> g(installed().mu);
  installed().profiles = std::move(source);
}

std::shared_ptr<ConfigBackend> configStoreBackend() {
  std::lock_guard<std::mutex> g(installed().mu);
  if (!installed().backend) installed().backend = std::make_shared<SharedDefaultsConfigBackend>();
  return installed().backend;
}

std::shared_ptr<ConfigProfileSource> configStoreProfileSource() {
  std::lock_guard<std::mutex> g(installed().mu);
  return installed().profiles;
}

}  // namespace krv
