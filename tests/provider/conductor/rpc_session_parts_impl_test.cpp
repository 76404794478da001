// The engine thread's real session parts hand real-time indications and the
// flows' work items to forward error correction (the idle parts would drop
// them with a failure).
#include "provider/conductor/rpc_session_parts_impl.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/fec/fec_platform.h"
#include "common/fec/rpc_fec.h"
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
  RequestBlock* indication = done_.newBlock(kFecIndicationRealtime, sizeof(FecReceiveRecord) + kFecReceiveRoom + 4);
  uint8_t* payload = indication->data + sizeof(FecReceiveRecord) + kFecReceiveRoom;
  const uint8_t frame[4] = {0xEE, 0x00, 0x01, 0x00};
  std::memcpy(payload, frame, sizeof frame);
  FecReceiveRecord r{};
  r.connectionId = 1;
  r.connection = this;
  r.firstLength = r.totalLength = 4;
  r.payload = payload;
  std::memcpy(indication->data, &r, sizeof r);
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
