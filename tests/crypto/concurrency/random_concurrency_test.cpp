#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "crypto/random.h"
#include "crypto/random_pool.h"

namespace {

constexpr int kThreads = 6;
constexpr int kRounds = 400;

// Draws and additions from several threads: the pool's lock keeps its
// levels consistent (TSan checks the mixing).
TEST(RandomConcurrencyTest, PoolDrawsAndAdditionsFromSeveralThreads) {
  randomPoolReset();
  randomPoolInit();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      uint8_t bytes[37];
      for (int i = 0; i < kRounds; ++i) {
        std::memset(bytes, t, sizeof bytes);
        randomPoolAddEntropy(bytes, 1 + (i % sizeof bytes));
        std::memset(bytes, 0, sizeof bytes);
        randomPoolGetBytes(bytes, 4 + (i % 20));
      }
    });
  }
  for (auto& th : threads) th.join();
  // How far the fill got depends on how the threads interleaved; the levels
  // themselves must stay consistent.
  RandomPoolLevels levels = randomPoolLevels();
  EXPECT_GT(levels.fill, 0u);
  EXPECT_LE(levels.fill, kRandomPoolRingSize);
  EXPECT_LE(levels.position, levels.fill);
  EXPECT_LT(levels.position, kRandomPoolRingSize);
  // One more pass over the whole ring fills it whatever the interleaving was.
  std::vector<uint8_t> more(kRandomPoolRingSize, 0x5a);
  randomPoolAddEntropy(more.data(), kRandomPoolRingSize);
  levels = randomPoolLevels();
  EXPECT_EQ(levels.fill, kRandomPoolRingSize);
  EXPECT_LT(levels.position, kRandomPoolRingSize);
  randomPoolReset();
}

TEST(RandomConcurrencyTest, RandomFillAndThreadOwnDigestBuffers) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      uint8_t expected[16];
      const uint8_t message[1] = {static_cast<uint8_t>(t)};
      md5Digest(message, 1, expected);
      uint8_t key[32];
      for (int i = 0; i < kRounds; ++i) {
        if (failed(cryptoRandomFill(key, sizeof key, true))) failures++;
        // Each thread's result stays its own until its next call.
        const uint8_t* digest = md5Digest(message, 1, nullptr);
        if (std::memcmp(digest, expected, 16) != 0) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
