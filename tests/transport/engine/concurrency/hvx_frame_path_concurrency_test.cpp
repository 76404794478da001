// The frame paths under concurrent callers: sends from several threads
// while others close connections and the engine's work loop and ticks run;
// every request completes exactly once and nothing is left behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "transport/engine/hvx_frame_path.h"
#include "tests/fixtures/hvx_engine_fixture.h"

namespace hvx_frame_path_concurrency_test {

using namespace krv::hvx;
using krv::testing::HvxEngineTest;

class HvxFramePathConcurrencyTest : public HvxEngineTest {
 protected:
  // An opened connection to a documentation address that never answers.
  uint32_t openQuiet() {
    RequestBlock* r = keep_.newBlock(HVX_REQ_OPEN, sizeof(HvxOpenParameters));
    auto* p = reinterpret_cast<HvxOpenParameters*>(r->data);
    p->context = 0x77;
    p->serverAddress.m_address.ipv4.addr_family = kSilFamilyIpv4;
    inet_pton(AF_INET, "192.0.2.77", &p->serverAddress.m_address.ipv4.addr);
    p->serverAddress.m_address.ipv4.port = htons(5008);
    p->ulCreateParam2 = 1;
    std::memcpy(p->identity, "00112233445566778899AABBCCDDEEFF", 31);  // no identity request
    EXPECT_GE(::hvxDispatchRequest(r), 0);
    settleEngine();
    EXPECT_EQ(keep_.timesCompleted(r), 1);
    const uint32_t handle = p->handle;
    heapFree(r);
    return handle;
  }
  krv::testing::RecordingCompletion keep_{krv::testing::RecordingCompletion::Then::kKeep};
};

TEST_F(HvxFramePathConcurrencyTest, SendsAndClosesFromSeveralThreadsCompleteEachRequestOnce) {
  constexpr int kConnections = 4;
  std::vector<uint32_t> handles;
  for (int i = 0; i < kConnections; ++i) handles.push_back(openQuiet());
  for (uint32_t h : handles) ASSERT_NE(h, 0u);
  std::atomic<bool> go{false};
  std::atomic<uint32_t> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 300; ++i) {
        const uint32_t handle = handles[(i + t) % kConnections];
        RequestBlock* r = nullptr;
        if (t == 3 && i % 75 == 74) {
          r = recorder_.newBlock(HVX_REQ_CLOSE, 16);
          const uint32_t words[4] = {handle, static_cast<uint32_t>(i % 2), 9, 0};
          std::memcpy(r->data, words, sizeof words);
        } else {
          r = recorder_.newBlock(i % 5 ? HVX_REQ_SEND : HVX_REQ_SEND_PRIORITY, 12 + 16);
          const uint32_t p[3] = {handle, 0, 16};
          std::memcpy(r->data, p, sizeof p);
          std::memset(r->data + 12, t, 16);
        }
        const Status s = ::hvxDispatchRequest(r);
        if (s < 0) {
          ++refused;
          pktComplete(r, s);  // refused: still the caller's, who finishes it
        }
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  settleEngine();
  for (uint32_t h : handles) {
    RequestBlock* close = recorder_.newBlock(HVX_REQ_CLOSE, 16);
    const uint32_t words[4] = {h, kHvxCloseAbort, 9, 0};
    std::memcpy(close->data, words, sizeof words);
    const Status s = ::hvxDispatchRequest(close);
    if (s < 0) pktComplete(close, s);
  }
  for (uint32_t h : handles) EXPECT_TRUE(settleRelease(h));
  EXPECT_TRUE(recorder_.eachCompletedOnce());
  session_->pump();
}

}  // namespace hvx_frame_path_concurrency_test
