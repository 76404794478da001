// The send step on a connection made established by hand (no peer): sends
// taken into a frame after the send queue was full tell the session core it
// may send again, once.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_frame_path.h"
#include "tests/fixtures/hvx_engine_fixture.h"

namespace hvx_frame_path_test {

using namespace krv::hvx;
using krv::testing::HvxEngineTest;

class HvxFramePathTest : public HvxEngineTest {};

// What a connection holds out of order: 16 MiB, or, once its receive window
// scaled, what that window's frames take (at most 64 MiB): a window of 16,384
// frames (256 x 64, a 50 ms path) held behind one loss passed 16 MiB, and the
// frames beyond were dropped to be sent again on every loss.
TEST(HvxHeldBytesBound, FollowsAScaledReceiveWindowBetween16And64MiB) {
  struct Case {
    const char* name;
    uint32_t windowRx, scaledRx;
    uint64_t atLeast, atMost;
  };
  const Case cases[] = {
      {"unscaled", 64, 64, kHvxHeldBytesLimit, kHvxHeldBytesLimit},
      {"scaled by 4: the 16 MiB stay", 64, 256, kHvxHeldBytesLimit, kHvxHeldBytesLimit},
      {"scaled by 256: the window's frames", 64, 16384, 16384ull * 1500, 16384ull * 2600},
      {"the largest multiplier: 64 MiB", 64, 64u * 0xFFFF, kHvxHeldBytesScaledMax, kHvxHeldBytesScaledMax},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = std::make_unique<HvxConnection>();
    c->ulWindowSizeRx = tc.windowRx;
    c->ulMaxScalableWindowRx = tc.scaledRx;
    EXPECT_GE(hvxHeldBytesBound(c.get()), tc.atLeast);
    EXPECT_LE(hvxHeldBytesBound(c.get()), tc.atMost);
  }
}

TEST_F(HvxFramePathTest, ADrainedSendQueueTellsTheSessionCoreOnce) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  onEngine([&] {
    c->usNCState = kHvxStateEstablished;
    c->ulConfigureFlags = 0;
    c->ulFlags |= kHvxFlagControlAllowed | kHvxFlagRpcAllowed | kHvxFlagSendBlocked;
    c->ulWindowSizeTx = c->ulCurrentWindowTx = 8;
    c->ulNextSeqNum = 101;
    c->ulLastSeqNumAckedByPeer = 101;
    c->pBindingContext = this;
  });
  for (int i = 0; i < 2; ++i) {
    RequestBlock* r = recorder_.newBlock(HVX_REQ_SEND_PRIORITY, 12 + 8);
    const uint32_t p[3] = {handle, 0, 8};
    std::memcpy(r->data, p, sizeof p);
    ASSERT_GE(::hvxDispatchRequest(r), 0);
    settleEngine();
  }
  EXPECT_EQ(recorder_.calls(), 2u) << "both taken into frames";
  size_t relief = 0;
  for (const auto& ind : session_->hvxIndications()) {
    if (ind.code == HVX_IND_SEND_RESOURCES) ++relief;
  }
  EXPECT_EQ(relief, 1u) << "once per blocked spell";
  onEngine([&] { EXPECT_FALSE(c->ulFlags & kHvxFlagSendBlocked); });
  session_->pump();
  releaseConnection(handle);
}

}  // namespace hvx_frame_path_test

namespace hvx_frame_path_test {

TEST_F(HvxFramePathTest, SendRequestsInEitherLayoutAreTakenAndShortOnesFail) {
  HvxConnection* c = nullptr;
  const uint32_t handle = newConnection(&c);
  onEngine([&] {
    c->usNCState = kHvxStateEstablished;
    c->ulConfigureFlags = 0;
    c->ulFlags |= kHvxFlagControlAllowed | kHvxFlagRpcAllowed;
    c->ulWindowSizeTx = c->ulCurrentWindowTx = 8;
    c->ulNextSeqNum = c->ulLastSeqNumAckedByPeer = 7;
  });
  // The session core's message request: its data record, then the message.
  RequestBlock* record = recorder_.newBlock(HVX_REQ_SEND_PRIORITY, sizeof(RpcDataRecord) + 12);
  RpcDataRecord r{};
  r.connectionHandle = handle;
  r.device = reinterpret_cast<ClientDevice*>(this);  // any pointer: not the length
  r.messageCount = 1;
  r.totalLength = r.remainingLength = 12;
  r.messages = record->data + sizeof r;
  std::memcpy(record->data, &r, sizeof r);
  // The engine's own layout, and one whose length runs past its bytes.
  RequestBlock* own = recorder_.newBlock(HVX_REQ_SEND_PRIORITY, 12 + 12);
  RequestBlock* shortOne = recorder_.newBlock(HVX_REQ_SEND_PRIORITY, 12 + 4);
  const uint32_t ownWords[3] = {handle, 0, 12}, shortWords[3] = {handle, 0, 40};
  std::memcpy(own->data, ownWords, sizeof ownWords);
  std::memcpy(shortOne->data, shortWords, sizeof shortWords);
  for (RequestBlock* b : {record, own, shortOne}) {
    ASSERT_GE(::hvxDispatchRequest(b), 0);
    settleEngine();
  }
  EXPECT_EQ(recorder_.statusOf(record), kStatusSuccess);
  EXPECT_EQ(recorder_.statusOf(own), kStatusSuccess);
  EXPECT_EQ(recorder_.statusOf(shortOne), kStatusHvxBadRequest);
  EXPECT_TRUE(recorder_.eachCompletedOnce());
  releaseConnection(handle);
}

}  // namespace hvx_frame_path_test
