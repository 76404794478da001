// The fixture of the tests that both keychains must pass alike: each test of
// the KeychainContract suite runs on a file keychain in a private folder
// (parameter true) and on an in-memory keychain (false).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/keychain/keychain_impl.h"
#include "platform/keychain/memory_keychain.h"
#include "tests/fixtures/temp_dir.h"

namespace krv::platform {

class KeychainContract : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      keychain_ = std::make_unique<KeychainImpl>(dir_.path());
    } else {
      keychain_ = std::make_unique<MemoryKeychain>();
    }
  }
  krv::testing::TempDir dir_;
  std::unique_ptr<Keychain> keychain_;
};

}  // namespace krv::platform
