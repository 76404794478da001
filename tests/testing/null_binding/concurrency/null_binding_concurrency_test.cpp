// Frames posted from several threads at once complete exactly once, inline
// and from the worker, also when the binding goes away with completions
// still queued.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/packet_queue.h"
#include "testing/null_binding/null_binding.h"
#include "tests/fixtures/recording_binding_sink.h"

namespace krv::testing {
namespace {

class NullBindingConcurrencyTest : public ::testing::TestWithParam<NullBindingMode> {};

TEST_P(NullBindingConcurrencyTest, EveryPostCompletesExactlyOnce) {
  constexpr int kThreads = 4;
  constexpr int kFramesPerThread = 500;
  RecordingBindingSink sink;
  std::vector<RequestBlock> blocks(kThreads * kFramesPerThread);  // received frames
  std::vector<int> frames(kThreads * kFramesPerThread);           // sent frames
  std::vector<uint8_t> payload(64, 0x42);
  {
    NullBinding binding(sink, {GetParam(), true, 0, false, {}});
    uint32_t ids[kThreads];
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(authNewBinding(t, nullptr, &ids[t], kAuthBindingProtocolHvx, 0, 0, kAuthBindingNoEntity, 0),
                kStatusSuccess);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        alignas(16) unsigned char record[NullBinding::kRecordSize];
        auto* r = reinterpret_cast<AuthEventRecord*>(record);
        for (int i = 0; i < kFramesPerThread; ++i) {
          const int n = t * kFramesPerThread + i;
          blocks[n].data = payload.data();  // read only: the trailer is {0x42, 0x42, ...}: refused, still completed
          blocks[n].length = static_cast<uint32_t>(payload.size());
          authPostRxFrame(t, ids[t], r, &blocks[n], nullptr, 0, i, nullptr, 0);
          authPostTxFrame(t, ids[t], r, nullptr, nullptr, i, &frames[n], nullptr, 0, nullptr, nullptr, 0, 0, nullptr, 0);
          if (i == kFramesPerThread / 2 && t == 0) authPostSsiRelease(0, ids[t], 2, 0);  // the rest are cancelled
        }
      });
    }
    for (auto& th : threads) th.join();
  }  // the worker completes what it still holds before the binding goes
  for (size_t n = 0; n < frames.size(); ++n) {
    ASSERT_EQ(sink.completions(&frames[n]), 1) << n;
    ASSERT_EQ(sink.completions(&blocks[n]), 1) << n;
  }
  EXPECT_EQ(sink.completedFrames(), frames.size() + blocks.size());
}

INSTANTIATE_TEST_SUITE_P(Modes, NullBindingConcurrencyTest,
                         ::testing::Values(NullBindingMode::kInline, NullBindingMode::kWorker));

}  // namespace
}  // namespace krv::testing
