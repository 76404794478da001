// AtomicBool as the tasks use it: one thread sets the flag, others poll it.
#include "support/text/atomic_bool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace krv::support {
namespace {

TEST(AtomicBoolTest, OneThreadSetsOthersSeeIt) {
  AtomicBool done(false);
  EXPECT_FALSE(done.get());
  std::vector<std::thread> pollers;
  for (int i = 0; i < 4; ++i) {
    pollers.emplace_back([&] {
      while (!done.get()) std::this_thread::yield();
    });
  }
  std::thread setter([&] { done.set(true); });
  setter.join();
  for (auto& poller : pollers) poller.join();  // each saw the flag, or the join would hang
  EXPECT_TRUE(done.get());
  done.set(false);
  EXPECT_FALSE(done.get());
}

}  // namespace
}  // namespace krv::support
