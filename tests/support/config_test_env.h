// Test environment of the configuration store: an in-memory backend, a
// settable profile name (the one test double of ConfigProfileSource), an
// in-memory keychain as the process keychain and an empty main bundle. Header
// only, so that only the suites that use the store link it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/defaults/memory_shared_defaults.h"
#include "platform/keychain/memory_keychain.h"
#include "tests/support/test_bundle.h"
#include "util/config/config_backend.h"

namespace krv::testing {

class FakeProfileSource final : public ConfigProfileSource {
 public:
  std::string profileName() override {
    std::lock_guard<std::mutex> g(mu_);
    return name_;
  }
  void set(std::string name) {
    std::lock_guard<std::mutex> g(mu_);
    name_ = std::move(name);
  }

 private:
  std::mutex mu_;
  std::string name_;
};

class ConfigTestEnv {
 public:
  ConfigTestEnv()
      : defaults(std::make_shared<platform::MemorySharedDefaults>()),
        profile(std::make_shared<FakeProfileSource>()),
        keychain(std::make_shared<platform::MemoryKeychain>()) {
    configStoreSetBackend(std::make_shared<SharedDefaultsConfigBackend>(defaults));
    configStoreSetProfileSource(profile);
    platform::setProcessKeychain(keychain);
  }
  ~ConfigTestEnv() {
    configStoreSetBackend(nullptr);
    configStoreSetProfileSource(nullptr);
    platform::setProcessKeychain(nullptr);
  }

  std::shared_ptr<platform::MemorySharedDefaults> defaults;
  std::shared_ptr<FakeProfileSource> profile;
  std::shared_ptr<platform::MemoryKeychain> keychain;
  TestBundle bundle;
};

}  // namespace krv::testing
