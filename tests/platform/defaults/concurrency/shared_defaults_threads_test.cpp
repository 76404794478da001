#include <gtest/gtest.h>

#include <thread>

#include "platform/defaults/shared_defaults_impl.h"
#include "tests/fixtures/temp_dir.h"

namespace krv::platform {
namespace {

// Threads of one process, each with its own store object, writing different
// keys of one suite: the file lock serialises them and nothing is lost.
TEST(SharedDefaultsThreadsTest, ThreadsWritingDifferentKeysLoseNothing) {
  krv::testing::TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kKeysEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SharedDefaultsImpl d(dir.path(), "suite");
      for (int k = 0; k < kKeysEach; ++k) {
        EXPECT_EQ(d.setObject("t" + std::to_string(t) + "k" + std::to_string(k), DefaultsValue(int64_t{k})),
                  kStatusSuccess);
        d.objectForKey("t0k0");
      }
    });
  }
  for (auto& th : threads) th.join();
  SharedDefaultsImpl d(dir.path(), "suite");
  EXPECT_EQ(d.dictionaryRepresentation().size(), size_t{kThreads * kKeysEach});
}

}  // namespace
}  // namespace krv::platform
