#include <gtest/gtest.h>

#include <thread>

#include "platform/keychain/keychain_impl.h"
#include "tests/fixtures/config_test_env.h"
#include "config/shared_keychain_dictionary.h"

namespace krv {
namespace {

// Writers of different keys of the shared dictionary, at the same time, over
// the file keychain: every key ends up stored.
TEST(SharedKeychainWritersTest, ConcurrentWritersOfDifferentKeysLoseNothing) {
  krv::testing::ConfigTestEnv env;
  krv::testing::TempDir dir;
  platform::setProcessKeychain(std::make_shared<platform::KeychainImpl>(dir.path()));
  constexpr int kThreads = 4;
  constexpr int kKeysEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int k = 0; k < kKeysEach; ++k) {
        const std::string key = "t" + std::to_string(t) + "k" + std::to_string(k);
        const platform::PlistValue value(int64_t{k});
        KeychainErrorText error;
        sharedKeychainSetValue(key.c_str(), &value, &error);
        EXPECT_FALSE(error) << *error;
      }
    });
  }
  for (auto& th : threads) th.join();
  KeychainErrorText error;
  const auto dict = sharedKeychainCopyDictionary(&error);
  ASSERT_TRUE(dict);
  EXPECT_EQ(dict->size(), size_t{kThreads * kKeysEach});
}

}  // namespace
}  // namespace krv
