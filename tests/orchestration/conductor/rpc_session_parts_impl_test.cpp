// The engine thread's real session parts hand real-time indications and the
// flows' work items to forward error correction (the idle parts would drop
// them with a failure).
#include "orchestration/conductor/rpc_session_parts_impl.h"

#include <gtest/gtest.h>

#include <cstring>

#include "transport/fec/fec_platform.h"
#include "transport/fec/rpc_fec.h"
#include "transport/engine/hvx_frame_path.h"
#include "transport/engine/hvx_link_selection.h"
#include "session/connect/session_connect.h"
#include "services/session/client_device.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_tunnel_protocol.h"
#include "tests/fixtures/recording_completion.h"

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

// The link selection's failover indications: 0x100C of the device's current
// connection closes it (reason 58) and opens towards the target; of an older
// connection it changes nothing; 0x100D clears the dialogs' status.
class RpcSessionPartsFailoverTest : public RpcSessionPartsImplTest {
 protected:
  void SetUp() override {
    RpcSessionPartsImplTest::SetUp();
    sessionConnectResetForTesting();
    device_.connectionHandle = 5;
  }
  void TearDown() override {
    sessionConnectResetForTesting();
    RpcSessionPartsImplTest::TearDown();
  }
  RequestBlock* failover(uint32_t handle) {
    RequestBlock* r = done_.newBlock(krv::hvx::HVX_IND_FAILOVER, sizeof(krv::hvx::HvxFailoverIndication));
    krv::hvx::HvxFailoverIndication d{};
    d.handle = handle;
    d.sessionContext = reinterpret_cast<uintptr_t>(&device_);
    d.target.m_address.ipv4.addr_family = kSilFamilyIpv4;
    d.target.m_address.ipv4.addr_b[0] = 10;
    d.target.m_address.ipv4.addr_b[3] = 2;
    d.attempts = 1;
    std::memcpy(r->data, &d, sizeof d);
    return r;
  }
  std::vector<uint32_t> codes() {
    std::vector<uint32_t> out;
    for (const auto& d : tunnel_.dispatched()) out.push_back(d.code);
    return out;
  }

  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Inline};
  krv::testing::FakeTunnelProtocol tunnel_;
  ClientDevice device_;
};

TEST_F(RpcSessionPartsFailoverTest, AFailoverOfTheCurrentConnectionReopensTowardsItsTarget) {
  RequestBlock* stale = failover(4);
  parts_.otherIndication(&device_, stale);
  EXPECT_TRUE(codes().empty()) << "an older connection's failover changes nothing";

  RequestBlock* current = failover(5);
  parts_.otherIndication(&device_, current);
  ASSERT_EQ(codes(), (std::vector<uint32_t>{0x2001, 0x2000}));
  krv::hvx::HvxOpenParameters p;
  std::memcpy(&p, tunnel_.dispatched()[1].data.data(), sizeof p);
  EXPECT_EQ(p.flags & 0xC, kConnectModeFailover);
  EXPECT_EQ(p.overrideServerAddress.m_address.ipv4.addr_b[3], 2);
  EXPECT_EQ(p.linkSelectionValue, 1u);
  EXPECT_EQ(device_.disconnectReason, kReasonServerFailover);

  RequestBlock* cancelled = done_.newBlock(krv::hvx::HVX_IND_FAILOVER_CANCELLED,
                                           sizeof(krv::hvx::HvxFailoverCancelIndication));
  parts_.otherIndication(&device_, cancelled);
  EXPECT_EQ(session_.dialogStatuses(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}}));
  EXPECT_TRUE(done_.eachCompletedOnce());
}

}  // namespace rpc_session_parts_impl_test
