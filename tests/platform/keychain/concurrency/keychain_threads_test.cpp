#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/keychain/keychain_impl.h"
#include "tests/fixtures/temp_dir.h"

namespace krv::platform {
namespace {

TEST(KeychainThreadsTest, ReadModifyWritesOfThreadsAreSerialised) {
  krv::testing::TempDir dir;
  const GenericPasswordKey key{"group", "", "counter"};
  constexpr int kThreads = 4;
  constexpr int kIncrements = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      KeychainImpl keychain(dir.path());
      for (int i = 0; i < kIncrements; ++i) {
        EXPECT_EQ(keychain.modifyGenericPassword(key, KeychainAccessibility::WhenUnlocked,
                                                 [](const GenericPasswordItem* current, WipedBytes* next) {
                                                   uint32_t n = 0;
                                                   if (current) std::memcpy(&n, current->data.data(), 4);
                                                   ++n;
                                                   next->resize(4);
                                                   std::memcpy(next->data(), &n, 4);
                                                   return kKeychainSuccess;
                                                 }),
                  kKeychainSuccess);
      }
    });
  }
  for (auto& th : threads) th.join();
  GenericPasswordItem item;
  ASSERT_EQ(KeychainImpl(dir.path()).copyGenericPassword(key, &item), kKeychainSuccess);
  uint32_t n = 0;
  std::memcpy(&n, item.data.data(), 4);
  EXPECT_EQ(n, uint32_t{kThreads * kIncrements});
}

}  // namespace
}  // namespace krv::platform
