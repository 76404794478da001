// The send step on a connection made established by hand (no peer): sends
// taken into a frame after the send queue was full tell the session core it
// may send again, once.
#include <gtest/gtest.h>

#include <cstring>

#include "common/hvx/engine/hvx_connection.h"
#include "common/hvx/engine/hvx_engine.h"
#include "common/hvx/engine/hvx_frame_path.h"
#include "tests/support/hvx_engine_fixture.h"

namespace hvx_frame_path_test {

using namespace krv::hvx;
using krv::testing::HvxEngineTest;

class HvxFramePathTest : public HvxEngineTest {};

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
