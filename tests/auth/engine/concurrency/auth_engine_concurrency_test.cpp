// The engine's queue and frame work under concurrent producers, with the
// "auth" loop on its own thread and, where asked, "toss-crypto" threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "auth/engine/auth_thread.h"
#include "tests/auth/engine/auth_engine_fixture.h"
#include "tests/auth/engine/frame_test_support.h"

namespace auth_engine_concurrency_test {

using auth_engine_fixture::FrameRecord;
using frame_test_support::MarkRtSec;
using frame_test_support::XorSession;

class AuthQueueConcurrencyTest : public auth_engine_fixture::AuthEngineTest {};

TEST_F(AuthQueueConcurrencyTest, ManyProducersEveryEventHandledOnce) {
  std::thread consumer([] { authThreadMain(nullptr); });
  constexpr uint32_t kProducers = 6;
  constexpr uint32_t kEach = 400;
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([p] {
      for (uint32_t i = 0; i < kEach; ++i) {
        const uint32_t uid = p * kEach + i;
        authPostEntityEvent(AuthEntityEventCode::DESKTOP_USER_LOGOFF, 0, 4, &uid);
      }
    });
  }
  for (auto& t : producers) t.join();
  authQueuePostStop(authQueueCurrent());
  consumer.join();
  const auto calls = entities_.calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("logoff", 0) == 0; }),
            static_cast<long>(kProducers * kEach));
}

// The entity table posts while it holds its own lock (table, then queue);
// producers on other threads hold only the queue's.
TEST_F(AuthQueueConcurrencyTest, EntityTablePostsUnderItsLockBesideProducers) {
  std::thread consumer([] { authThreadMain(nullptr); });
  std::vector<uint32_t> ids;
  std::thread binder([&] {
    for (int i = 0; i < 20; ++i) {
      uint32_t id = 0;
      authNewBinding(1, nullptr, &id, kAuthBindingProtocolHvx, 0, 0, 2, 0);
    }
  });
  std::thread producer([] {
    for (uint32_t uid = 0; uid < 200; ++uid) authPostEntityEvent(AuthEntityEventCode::DESKTOP_USER_LOGOFF, 0, 4, &uid);
  });
  binder.join();
  producer.join();
  authQueuePostStop(authQueueCurrent());
  consumer.join();
  const auto calls = entities_.calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("connected", 0) == 0; }),
            20);
}

// Frames from several tunnel threads while the binding re-keys its real-time
// protection and is then torn down; the crypto work runs on pool threads.
class AuthFramesConcurrencyTest : public auth_engine_fixture::AuthEngineTest {
 protected:
  void beforeTossStart() override {
    tossSetProcessorCountOverride(4);
    tossSetCpuScaling(true);
  }
};

TEST_F(AuthFramesConcurrencyTest, FramesRacingRekeyAndTeardownCompleteOnce) {
  ASSERT_NE(tossPoolsWithOwnThreads() & (1u << kTossPoolCrypto), 0u);
  const uint32_t id = newBinding();
  c_SecHvxConnectionClnt* conn = binding(id)->connection;
  conn->installRtSec(new MarkRtSec(1));
  conn->installNewestSession(new XorSession(3));
  conn->activateTxSession();

  std::thread consumer([] { authThreadMain(nullptr); });
  constexpr int kThreads = 3;
  constexpr int kEach = 150;
  struct Frame {
    FrameRecord record;
    uint8_t bytes[8] = {0, 0, 0, 0, 1, 0, 0, 0};
    frame_test_support::Block out{std::vector<uint8_t>{0, 0, 0, 0}};
    uint64_t sequence = 1;
  };
  std::vector<std::unique_ptr<Frame>> frames(kThreads * kEach * 2);
  for (auto& f : frames) f = std::make_unique<Frame>();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Frame& rx = *frames[(t * kEach + i) * 2];
        Frame& tx = *frames[(t * kEach + i) * 2 + 1];
        authPostRxRtFrame(77, id, rx.record.record(), &rx, rx.bytes, 8, 4, 1, &rx.sequence);
        authPostTxRtFrame(77, id, tx.record.record(), &tx, &tx.out.rb, 1, &tx.sequence);
      }
    });
  }
  // A re-key in the middle: the new protection waits as pending.
  conn->installRtSec(new MarkRtSec(2));
  for (auto& t : producers) t.join();
  authQueuePostStop(authQueueCurrent());
  consumer.join();
  authShutdown();  // tears the binding down: its work items finish first
  for (auto& f : frames) EXPECT_EQ(tunnel_.completions(f.get()), 1);
  EXPECT_TRUE(tunnel_.noneTwice());
  ASSERT_EQ(authCreateThread(), kStatusSuccess);  // the fixture shuts down again
}

}  // namespace auth_engine_concurrency_test
