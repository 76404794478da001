// The null binding: frames pass unchanged and complete once, inline or from
// its worker; the first received frame opens the binding; the trailer
// carries the compression marker; faults and recorded calls.
#include "testing/null_binding/null_binding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/packet_queue.h"
#include "tests/fixtures/recording_binding_sink.h"

namespace krv::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// One segment of a frame over the test's bytes.
RequestBlock segment(Bytes& bytes, RequestBlock* next = nullptr) {
  RequestBlock b{};
  b.data = bytes.data();
  b.length = static_cast<uint32_t>(bytes.size());
  b.nextSegment = next;
  return b;
}

class NullBindingTest : public ::testing::Test {
 protected:
  AuthEventRecord* record() { return reinterpret_cast<AuthEventRecord*>(recordMemory_); }
  uint32_t bind(uint32_t handle) {
    uint32_t id = 0;
    EXPECT_EQ(authNewBinding(handle, nullptr, &id, kAuthBindingProtocolHvx, 0, 0, kAuthBindingNoEntity, 0),
              kStatusSuccess);
    return id;
  }
  Status transmit(uint32_t handle, uint32_t id, void* frame, RequestBlock* chain, uint8_t marker = 0) {
    return authPostTxFrame(handle, id, record(), nullptr, nullptr, 1, frame, chain, 0, nullptr, nullptr, 0, marker,
                           nullptr, 0);
  }
  Status receive(uint32_t handle, uint32_t id, RequestBlock* frame) {
    return authPostRxFrame(handle, id, record(), frame, nullptr, 0, 1, nullptr, 0);
  }

  RecordingBindingSink sink_;
  alignas(16) unsigned char recordMemory_[NullBinding::kRecordSize] = {};
};

TEST_F(NullBindingTest, FramesPassUnchangedAndTheFirstReceivedFrameOpensTheBinding) {
  NullBinding binding(sink_);
  EXPECT_EQ(authTxFrameRecordSize(), NullBinding::kRecordSize);
  const uint32_t id = bind(7);
  EXPECT_EQ(id, 1u);

  Bytes out = {'h', 'e', 'l', 'l', 'o'};
  const Bytes sent = out;
  RequestBlock chain = segment(out);
  int txFrame = 0;
  sink_.name(&txFrame, "f1");
  ASSERT_EQ(transmit(7, id, &txFrame, &chain), kStatusSuccess);
  EXPECT_EQ(out, sent);

  Bytes in = {'w', 'o', 'r', 'l', 'd'};
  RequestBlock block = segment(in);
  sink_.name(&block, "f2");
  ASSERT_EQ(receive(7, id, &block), kStatusSuccess);
  RequestBlock second = segment(in);
  sink_.name(&second, "f3");
  ASSERT_EQ(receive(7, id, &second), kStatusSuccess);
  EXPECT_EQ(sink_.takeLines(), (std::vector<std::string>{
                                   "tx 7 1 f1 Success",
                                   "params 7 1 0 0,1,1,0,0,1,0",  // no MAC, no padding, no footer
                                   "state 7 1 7",                 // control items and RPC data open
                                   "rx 7 1 f2 5 0 Success",
                                   "rx 7 1 f3 5 0 Success",
                               }));
  EXPECT_EQ(binding.calls(), std::vector<std::string>{"bind 7 1"});
}

TEST_F(NullBindingTest, TheTrailerCarriesTheCompressionMarkerThereAndBack) {
  NullBinding binding(sink_, {NullBindingMode::kInline, true, 0, false, {}});
  const uint32_t id = bind(3);
  // Header bytes in one segment, payload and the four reserved bytes in the next.
  Bytes head = {1, 2, 3, 4};
  Bytes body = {'d', 'a', 't', 'a', 0xEE, 0xEE, 0xEE, 0xEE};
  RequestBlock tail = segment(body);
  RequestBlock chain = segment(head, &tail);
  int frame = 0;
  ASSERT_EQ(transmit(3, id, &frame, &chain, 0x08), kStatusSuccess);
  EXPECT_EQ(body, (Bytes{'d', 'a', 't', 'a', 0x08, 0, 0, 0}));

  // The same bytes received: the marker comes back, the trailer is cut.
  RequestBlock back = segment(body);
  sink_.name(&back, "back");
  ASSERT_EQ(receive(3, id, &back), kStatusSuccess);
  Bytes badPadding = {'d', 'a', 't', 'a', 0x08, 0, 1, 0};
  RequestBlock bad = segment(badPadding);
  sink_.name(&bad, "bad");
  receive(3, id, &bad);
  Bytes tooShort = {0x08, 0};
  RequestBlock shortBlock = segment(tooShort);
  sink_.name(&shortBlock, "short");
  receive(3, id, &shortBlock);
  RequestBlock empty{};
  sink_.name(&empty, "empty");
  receive(3, id, &empty);
  const std::vector<std::string> lines = sink_.takeLines();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "tx 3 1 ? Success",
                       "params 3 1 8 0,1,1,4,0,1,0",  // compression, a 4-byte footer
                       "state 3 1 7",
                       "rx 3 1 back 4 8 Success",
                       "rx 3 1 bad 0 0 SecBadRecord",
                       "rx 3 1 short 0 0 SecBadRecord",
                       "rx 3 1 empty 0 0 Success",  // an empty frame carries no trailer
                   }));
}

TEST_F(NullBindingTest, TheNthTransmitIsRefusedAndNeverCompleted) {
  NullBinding binding(sink_, {NullBindingMode::kInline, false, 3, false, {}});
  const uint32_t id = bind(1);
  int frames[5];
  for (int i = 0; i < 5; ++i) {
    Bytes payload = {static_cast<uint8_t>(i)};
    RequestBlock chain = segment(payload);
    EXPECT_EQ(transmit(1, id, &frames[i], &chain), i == 2 ? kStatusFail : kStatusSuccess) << i;
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sink_.completions(&frames[i]), i == 2 ? 0 : 1) << i;
}

TEST_F(NullBindingTest, FramesOfUnknownOrReleasedBindingsCompleteAsCancelledAndCallsAreRecorded) {
  NullBinding binding(sink_);
  const uint32_t id = bind(9);
  authPostMsgDeliveryStatus(5, id, 9, 2, 3);
  authPostNoRedirection(id);
  EXPECT_EQ(authPostSsiRelease(0, id, 73, 1), kStatusSuccess);
  EXPECT_EQ(binding.takeCalls(), (std::vector<std::string>{"bind 9 1", "delivery 5 1 9 2 3", "no-redirection 1",
                                                           "release 1 73 1"}));
  int frame = 0;
  sink_.name(&frame, "f");
  Bytes payload = {1};
  RequestBlock block = segment(payload);
  sink_.name(&block, "b");
  transmit(9, id, &frame, nullptr);
  receive(9, 77, &block);
  uint64_t sequence = 0;
  authPostTxRtFrame(9, id, record(), &frame, nullptr, 0, &sequence);
  EXPECT_EQ(sink_.takeLines(), (std::vector<std::string>{"tx 9 1 f AuthFrameCancelled", "rx 9 77 b 0 0 AuthFrameCancelled",
                                                         "txrt 9 f AuthFrameCancelled"}));
  // Without record memory nothing is posted.
  EXPECT_EQ(authPostTxFrame(9, id, nullptr, nullptr, nullptr, 1, &frame, nullptr, 0, nullptr, nullptr, 0, 0, nullptr, 0),
            kStatusFail);
  EXPECT_EQ(authPostRxRtFrame(9, id, nullptr, &frame, nullptr, 0, 0, 0, &sequence), kStatusFail);
  EXPECT_TRUE(sink_.lines().empty());
  // Nothing was ever checksummed: only a missing expectation fails.
  const uint32_t expected = 0;
  EXPECT_EQ(authVerifyFrameChecksum(9, id, nullptr, 0, &expected), kStatusSuccess);
  EXPECT_EQ(authVerifyFrameChecksum(9, id, nullptr, 0, nullptr), kStatusInvalidArg);
}

TEST_F(NullBindingTest, RealTimeFramesPassOrFindNoKeys) {
  uint64_t sequence = 0;
  int frame = 0;
  sink_.name(&frame, "rt");
  {
    NullBinding binding(sink_);
    const uint32_t id = bind(4);
    authPostTxRtFrame(4, id, record(), &frame, nullptr, 0, &sequence);
    authPostRxRtFrame(4, id, record(), &frame, nullptr, 0, 0, 0, &sequence);
  }
  {
    NullBinding binding(sink_, {NullBindingMode::kInline, false, 0, true, {}});
    const uint32_t id = bind(4);
    authPostTxRtFrame(4, id, record(), &frame, nullptr, 0, &sequence);
    authPostRxRtFrame(4, id, record(), &frame, nullptr, 0, 0, 0, &sequence);
  }
  EXPECT_EQ(sink_.takeLines(), (std::vector<std::string>{"txrt 4 rt Success", "rxrt 4 rt 0 Success",
                                                         "txrt 4 rt AuthNoRtKeys", "rxrt 4 rt 0 SecUnusable"}));
}

TEST_F(NullBindingTest, TheWorkerCompletesInPostingOrderOnItsOwnThread) {
  std::vector<std::thread::id> threads;
  class ThreadRecordingSink final : public NullBindingSink {
   public:
    explicit ThreadRecordingSink(std::vector<std::thread::id>& ids) : ids_(ids) {}
    void hvxTxFrameComplete(uint32_t, uint32_t, void* frame, Status) override {
      ids_.push_back(std::this_thread::get_id());
      order.push_back(*static_cast<int*>(frame));
    }
    void hvxRxFrameComplete(uint32_t, uint32_t, RequestBlock*, uint32_t, uint8_t*, uint8_t, Status) override {}
    void hvxTxRtFrameComplete(uint32_t, void*, Status) override {}
    void hvxRxRtFrameComplete(uint32_t, void*, uint32_t, Status) override {}
    Status hvxPostBindingParameters(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const NullBindingBlockParams&,
                                    uint32_t) override {
      return kStatusSuccess;
    }
    Status hvxPostBindingState(uint32_t, uint32_t, uint32_t) override { return kStatusSuccess; }
    std::vector<int> order;

   private:
    std::vector<std::thread::id>& ids_;
  } sink(threads);
  NullBinding binding(sink, {NullBindingMode::kWorker, false, 0, false, {}});
  const uint32_t id = bind(2);
  int frames[50];
  for (int i = 0; i < 50; ++i) {
    frames[i] = i;
    transmit(2, id, &frames[i], nullptr);
  }
  binding.flush();
  ASSERT_EQ(sink.order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sink.order[i], i);
  for (const auto& t : threads) EXPECT_NE(t, std::this_thread::get_id());
}

}  // namespace
}  // namespace krv::testing
