// The engine thread's real session parts hand real-time indications and the
// flows' work items to forward error correction (the idle parts would drop
// them with a failure).
#include "provider/conductor/rpc_session_parts_impl.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/fec/fec_platform.h"
#include "common/fec/rpc_fec.h"
#include "common/hvx/engine/hvx_frame_path.h"
#include "tests/support/engine_test.h"
#include "tests/support/recording_completion.h"

namespace rpc_session_parts_impl_test {

using krv::testing::RecordingCompletion;

class RpcSessionPartsImplTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    addService("fec", [] { return succeeded(rpcFecInit()); }, [] { rpcFecShutdown(); });
  }
  RecordingCompletion done_;
  RpcSessionPartsImpl parts_;
};

TEST_F(RpcSessionPartsImplTest, RealtimeIndicationGoesToForwardErrorCorrection) {
  RequestBlock* indication = done_.newBlock(kFecIndicationRealtime, sizeof(krv::hvx::HvxRealTimeData) + 4);
  krv::hvx::HvxRealTimeData d{};
  d.head.connectionHandle = 1;
  d.flowTag = 1;
  std::memcpy(indication->data, &d, sizeof d);
  const uint8_t frame[4] = {0xEE, 0x00, 0x01, 0x00};
  std::memcpy(indication->data + sizeof d, frame, sizeof frame);
  parts_.realtimeReceived(nullptr, indication);
  EXPECT_EQ(done_.statusOf(indication), kStatusSuccess);  // no such flow: taken and completed with 0
}

TEST_F(RpcSessionPartsImplTest, WorkItemsGoToTheirTimeouts) {
  for (uint32_t code : {kFecWorkCoalesce, kFecWorkReceive}) {
    RequestBlock* work = done_.newBlock(code, sizeof(FecWorkRecord));
    const FecWorkRecord record{1, 1};
    std::memcpy(work->data, &record, sizeof record);
    parts_.fecWork(work);
    EXPECT_EQ(done_.statusOf(work), kStatusSuccess);
  }
  EXPECT_TRUE(done_.eachCompletedOnce());
}

}  // namespace rpc_session_parts_impl_test
