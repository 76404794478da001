// The binding's requests from several threads while the connection they
// name is released and the engine stops: every request built is either
// refused (and freed by its builder) or completed by the engine, and the
// texts it kept are freed with the connection (LSan/TSan clean).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "transport/engine/hvx_connection.h"
#include "services/hvx/hvx_services.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/hvx_engine_fixture.h"

namespace hvx_binding_concurrency_test {

using namespace krv::hvx;

class HvxBindingConcurrencyTest : public krv::testing::HvxEngineTest {};

TEST_F(HvxBindingConcurrencyTest, RequestsRacingReleaseAndStopLeaveNothingBehind) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  onEngine([&] { c->hSecurityContext = 5; });
  std::atomic<bool> go{false};
  std::atomic<uint32_t> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      const uint32_t block[7] = {1, 2, 3, 4, 5, 6, 7};
      for (int i = 0; i < 300; ++i) {
        Status s = 0;
        switch ((i + t) % 4) {
          case 0: s = hvxPostText(handle, 5, 12345, u"racing text"); break;
          case 1: s = hvxPostText(handle, 5, 7, (i & 1) ? u"entity" : nullptr); break;
          case 2: s = hvxPostBindingState(handle, 5, static_cast<uint32_t>(i & 7)); break;
          default: s = hvxPostBindingParameters(handle, 5, 1, 2, 3, block, 4); break;
        }
        if (s >= 0) ++admitted;
      }
    });
  }
  go.store(true);
  // The release races the posters once at least one post is through (a
  // loaded machine may not run any of them within a fixed wait).
  const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  while (admitted.load() == 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  releaseConnection(handle);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(conductor_->stop(), kStatusSuccess);
  for (std::thread& t : threads) t.join();
  EXPECT_GT(admitted.load(), 0u);
  EXPECT_EQ(hvxLookupConnection(handle, 0), nullptr);
}

}  // namespace hvx_binding_concurrency_test
