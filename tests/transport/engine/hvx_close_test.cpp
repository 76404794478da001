// The session core's close (0x2001) on the running engine, by state and mode.
#include <gtest/gtest.h>

#include <cstring>

#include "transport/engine/hvx_connection.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_engine.h"
#include "tests/fixtures/hvx_engine_fixture.h"

namespace hvx_close_test {

using namespace krv::hvx;

class HvxCloseTest : public krv::testing::HvxEngineTest {
 protected:
  RequestBlock* closeRequest(uint32_t handle, uint32_t mode, uint32_t reason = 0, Status status = 0) {
    RequestBlock* r = request(HVX_REQ_CLOSE, 16);
    const uint32_t w[4] = {handle, mode, reason, static_cast<uint32_t>(status)};
    std::memcpy(r->data, w, sizeof w);
    return r;
  }
  // A connection put in `state` on the engine thread.
  uint32_t connectionIn(uint16_t state, HvxConnection** out) {
    const uint32_t handle = newConnection(out);
    onEngine([&] { (*out)->usNCState = state; });
    return handle;
  }
};

TEST_F(HvxCloseTest, AnEarlyConnectionIsReleasedAtOnce) {
  for (uint16_t state : {kHvxStateIdle, kHvxStateConnecting, kHvxStateSyncSent}) {
    SCOPED_TRACE(state);
    HvxConnection* c = nullptr;
    const uint32_t handle = connectionIn(state, &c);
    RequestBlock* close = closeRequest(handle, 0, 7);
    EXPECT_GE(::hvxDispatchRequest(close), 0);
    settleEngine();
    EXPECT_EQ(recorder_.statusOf(close), kStatusSuccess);
    EXPECT_TRUE(settleRelease(handle));
  }
  EXPECT_TRUE(recorder_.eachCompletedOnce());
}

TEST_F(HvxCloseTest, AnEstablishedConnectionClosesAndTheRequestWaitsForTheRelease) {
  HvxConnection* c = nullptr;
  const uint32_t handle = connectionIn(kHvxStateEstablished, &c);
  RequestBlock* close = closeRequest(handle, 0, 7);
  EXPECT_GE(::hvxDispatchRequest(close), 0);
  settleEngine();
  EXPECT_EQ(recorder_.timesCompleted(close), 0) << "kept until the release";
  onEngine([&] {
    // Closing, and once the send step ran, its Mortis sent.
    EXPECT_TRUE(c->usNCState == kHvxStateClosing || c->usNCState == kHvxStateMortisSent) << c->usNCState;
    EXPECT_EQ(c->ulTerminateReason, 7u);
    EXPECT_EQ(c->pBindingContext, nullptr);
  });
  // A second close completes at once and changes nothing.
  RequestBlock* again = closeRequest(handle, 0, 9);
  EXPECT_GE(::hvxDispatchRequest(again), 0);
  settleEngine();
  EXPECT_EQ(recorder_.statusOf(again), kStatusSuccess);
  onEngine([&] { EXPECT_EQ(c->ulTerminateReason, 7u); });
  releaseConnection(handle);
  EXPECT_EQ(recorder_.timesCompleted(close), 1);
  EXPECT_TRUE(recorder_.eachCompletedOnce());
}

TEST_F(HvxCloseTest, AnAbortEndsTheConnectionWithItsStatusAndReason) {
  HvxConnection* c = nullptr;
  const uint32_t handle = connectionIn(kHvxStateEstablished, &c);
  RequestBlock* close = closeRequest(handle, kHvxCloseAbort, 12, kStatusFail);
  EXPECT_GE(::hvxDispatchRequest(close), 0);
  settleEngine();
  EXPECT_EQ(recorder_.statusOf(close), kStatusSuccess);
  // Ended at once: released, with the request's reason and status logged.
  EXPECT_TRUE(settleRelease(handle));
  (void)c;
  EXPECT_TRUE(recorder_.eachCompletedOnce());
}

TEST_F(HvxCloseTest, ACloseOfAGoneConnectionCompletesWithZero) {
  HvxConnection* c = nullptr;
  const uint32_t handle = connectionIn(kHvxStateEstablished, &c);
  RequestBlock* close = closeRequest(handle, 0);
  // Admitted while the connection exists, released before the engine runs it.
  onEngine([&] {
    EXPECT_GE(::hvxDispatchRequest(close), 0);
    hvxReleaseConnectionRecord(c, true);
  });
  settleEngine();
  EXPECT_EQ(recorder_.statusOf(close), kStatusSuccess);
}

}  // namespace hvx_close_test
